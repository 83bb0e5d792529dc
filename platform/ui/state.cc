/*
 * Keeps a registry of live views by base address, so a State or similar member can find, from its
 * own address, the view object holding it and its storage slot, keyed by the member's offset in
 * that object.
 */
#include "platform/ui/state.h"

#include <cstdio>
#include <cstdlib>
#include <map>

#include "platform/ui/view.h"

namespace platform::ui::detail {

namespace {
// Live views by base address. Main thread only, like everything that touches views.
std::map<const char*, LiveView>& liveViews() {
  static auto* views = new std::map<const char*, LiveView>();
  return *views;
}
}  // namespace

void registerLiveView(const LiveView& view) { liveViews()[view.base] = view; }

void unregisterLiveView(const void* base) { liveViews().erase(static_cast<const char*>(base)); }

const LiveView* findLiveView(const void* member) {
  const char* p = static_cast<const char*>(member);
  auto& views = liveViews();
  // The last base at or below `p`: for a view with base 1000 and size 64, a member at 1040 matches
  // with offset 40, one at 1064 matches nothing.
  auto it = views.upper_bound(p);
  if (it == views.begin()) return nullptr;
  --it;
  const LiveView& v = it->second;
  return (p >= v.base && p < v.base + v.size) ? &v : nullptr;
}

std::shared_ptr<void>* storageSlot(const void* member) {
  const LiveView* v = findLiveView(member);
  if (!v || !v->storage) return nullptr;
  size_t offset = static_cast<size_t>(static_cast<const char*>(member) - v->base);
  return &(*v->storage)[offset];
}

void missingEnvironmentObject(const std::string& typeName) {
  std::fprintf(stderr,
               "No ObservableObject of type %s found. A View.environmentObject(_:) for %s may be "
               "missing as an ancestor of this view.\n",
               typeName.c_str(), typeName.c_str());
  // A missing environment object stops the program; it never returns.
  std::abort();
}

std::string typeNameOf(const std::type_info& info) { return demangledTypeName(info); }

}  // namespace platform::ui::detail
