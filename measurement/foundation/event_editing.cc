/*
 * Holds the process-wide factory that APMPEventEditing::init() consults, maps program log levels
 * to monitor levels for APMPixieLogger, and formats doubles as text for programs. The factory
 * lives in one mutex-guarded slot: setFactory swaps it, and init copies it under the lock and
 * calls it afterwards. APMPNumberText picks one of three forms by magnitude: plain integer digits,
 * a fixed decimal built from a 17-significant-digit scientific rendering, or the shortest
 * scientific form with a trimmed exponent.
 */
#include "measurement/foundation/event_editing.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "absl/synchronization/mutex.h"
#include "measurement/foundation/event_editing_placeholder.h"
#include "measurement/foundation/monitor.h"

namespace {

struct FactorySlot {
  absl::Mutex mu;
  APMPEventEditing::Factory factory ABSL_GUARDED_BY(mu);
};

FactorySlot& factorySlot() {
  // Allocated once and never destroyed, so init() and setFactory() still find the slot during
  // static destruction.
  static FactorySlot* slot = new FactorySlot;
  return *slot;
}

}  // namespace

std::shared_ptr<APMPEventEditing> APMPEventEditing::init() {
  Factory factory;
  {
    FactorySlot& slot = factorySlot();
    absl::MutexLock lock(&slot.mu);
    factory = slot.factory;
  }
  // The factory runs after the lock is released, so a factory that itself calls init() or
  // setFactory() does not block on the non-reentrant mutex.
  if (factory) return factory();
  return std::make_shared<APMPPlaceholderEventEditing>();
}

APMPEventEditing::Factory APMPEventEditing::setFactory(Factory factory) {
  FactorySlot& slot = factorySlot();
  absl::MutexLock lock(&slot.mu);
  return std::exchange(slot.factory, std::move(factory));
}

int64_t APMPixieLogger::monitorLevel(int64_t programLevel, bool silent, bool monitored) {
  switch (programLevel) {
    case 2:
      return 8;
    case 3:
      return 7;
    case 5:
      return silent ? 5 : (monitored ? 4 : 3);
    case 6:
      return silent ? 2 : (monitored ? 1 : 0);
    default:
      return 6;
  }
}

void APMPixieLogger::logWithLevel(int64_t level, std::string_view message,
                                  const std::vector<std::string>& context, bool silent,
                                  bool monitored) {
  // Each context string becomes one APMLogContext, in the same order.
  std::vector<APMLogContext> contexts(context.begin(), context.end());
  APMMonitor::shared()->logWithLevel(monitorLevel(level, silent, monitored), kMessageCode, message,
                                     std::move(contexts));
}

// ---- Number text ----

namespace {

// "1.5e-07" -> "1.5e-7", "1e+21" stays.
std::string tidyExponent(std::string_view s) {
  size_t e = s.find('e');
  if (e == std::string_view::npos) return std::string(s);
  std::string mantissa(s.substr(0, e));
  char sign = '+';
  size_t at = e + 1;
  if (at < s.size() && (s[at] == '+' || s[at] == '-')) sign = s[at++];
  while (at + 1 < s.size() && s[at] == '0') ++at;
  return mantissa + "e" + sign + std::string(s.substr(at));
}

}  // namespace

std::string APMPNumberText(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "Infinity" : "-Infinity";
  if (x == 0) return "0";
  double magnitude = std::fabs(x);
  // Whole numbers below 1e17 in magnitude fit exactly in int64 and print directly, so -42.0 gives
  // "-42".
  if (magnitude < 1e17 && x == std::trunc(x)) {
    // An integer of at most 17 digits: its seventeen significant digits are exactly its digits.
    char buffer[24];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, static_cast<int64_t>(x));
    return std::string(buffer, result.ptr);
  }
  if (magnitude >= 1e-6 && magnitude < 1e21) {
    // Seventeen significant digits, rounded, then written out in decimal without an exponent
    // and without trailing zeros. Worked out in place: programs turn numbers into text in bulk.
    char scientific[40];
    // Precision 16 after the point gives 17 significant digits; for 1234567.5 this yields
    // 1.2345675000000000e+06.
    const auto written = std::to_chars(scientific, scientific + sizeof scientific, magnitude,
                                       std::chars_format::scientific, 16);
    const char* e = std::find(scientific, written.ptr, 'e');
    char digits[24];
    size_t count = 0;
    for (const char* c = scientific; c < e; ++c) {
      if (*c != '.') digits[count++] = *c;
    }
    while (count > 1 && digits[count - 1] == '0') --count;
    int exponent = 0;
    const char* at = e + 1;
    const bool negative = at < written.ptr && *at == '-';
    if (at < written.ptr && (*at == '-' || *at == '+')) ++at;
    std::from_chars(at, written.ptr, exponent);
    if (negative) exponent = -exponent;
    // At most a sign, 21 integer digits, a point and 17 more, or "0." with five zeros and 17.
    char out[48];
    size_t length = 0;
    if (x < 0) out[length++] = '-';
    if (exponent >= 0) {
      const size_t integerDigits = static_cast<size_t>(exponent) + 1;
      // With exponent 6 there are 7 integer digits and count 8 exceeds that, so the example splits
      // into 1234567, a point and 5. A value like 1e20 has one digit and is padded with 20 zeros
      // instead.
      if (count <= integerDigits) {
        std::memcpy(out + length, digits, count);
        length += count;
        std::memset(out + length, '0', integerDigits - count);
        length += integerDigits - count;
      } else {
        std::memcpy(out + length, digits, integerDigits);
        length += integerDigits;
        out[length++] = '.';
        std::memcpy(out + length, digits + integerDigits, count - integerDigits);
        length += count - integerDigits;
      }
    } else {
      // For a negative exponent, 0.25 has digits 25 and exponent -1, so "0." is followed by no
      // zeros and then 25.
      out[length++] = '0';
      out[length++] = '.';
      std::memset(out + length, '0', static_cast<size_t>(-exponent - 1));
      length += static_cast<size_t>(-exponent - 1);
      std::memcpy(out + length, digits, count);
      length += count;
    }
    return std::string(out, length);
  }
  // Outside the decimal range the shortest scientific form is used: 1.5e-7 comes out of to_chars
  // as 1.5e-07 and is tidied to 1.5e-7.
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::scientific);
  return tidyExponent(std::string_view(buffer, result.ptr - buffer));
}
