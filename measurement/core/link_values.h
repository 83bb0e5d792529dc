// Small readers the controller's link work and its link readers share: the number a value holds
// as a campaign or bundle flag counts it, and the query parameters of a URL as the library reads a
// query.
#ifndef MEASUREMENT_CORE_LINK_VALUES_H_
#define MEASUREMENT_CORE_LINK_VALUES_H_

#include <map>
#include <optional>
#include <string>

#include "measurement/foundation/data_categories.h"
#include "platform/foundation/url.h"
#include "platform/foundation/value.h"

namespace apm_links {

// An integer or a double as it is, a boolean as 1 or 0; nothing for any other value.
inline std::optional<double> numberOf(const platform::Value& value) {
  if (auto i = value.asInt()) return static_cast<double>(*i);
  if (auto d = value.asDouble()) return *d;
  if (auto b = value.asBool()) return *b ? 1.0 : 0.0;
  return std::nullopt;
}

// The query parameters of a URL, as the library reads a query ("+" is a space; first key wins).
inline std::map<std::string, std::string> queryParameters(const platform::URL& url) {
  const std::optional<std::string>& query = url.percentEncodedQuery();
  if (!query || query->empty()) return {};
  return apm_dictionaryWithHttpArgumentsString(*query);
}

}  // namespace apm_links

#endif  // MEASUREMENT_CORE_LINK_VALUES_H_
