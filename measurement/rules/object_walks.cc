// The walks over lists in place: see object_walks.h for the rules and their rows.
#include "measurement/rules/object_walks.h"

#include <vector>

#include "measurement/rules/object_manager.h"

void APMPObjectManager::tellListWalks(const APMPArrayValue* list) {
  // Told once: a walk reads its own copy from then on.
  std::erase_if(listWalks_, [&](APMPListWalk* walk) {
    if (walk->list() != list) return false;
    ++listWalksCopied_;
    walk->listWillChange();
    return true;
  });
}
