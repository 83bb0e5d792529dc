// The walks over lists in place (for-of and for-in, loop_commands.cc).
//
// A loop over a list reads it where it is while nothing changes it: its copy (16 MiB of fresh
// pages for 2^20 items) would cost more than all the loop's own work for a list the body never
// touches. The manager notes each such walk (APMPObjectManager::beginListWalk) and, before any
// change of a list's elements or length, tells the walks over that list, which copy what they
// have still to read and go on over the list as it was.
//
// Invariants, each with the row that fails without it:
// - A walk is told once, before the first change of its list, and forgotten then: the loop
//   reads the same values, work and memory as a loop that copied at its start.
//   LoopCommandsTest.AListIsWalkedAsItWasWhetherReadInPlaceOrCopied,
//   RuntimeValueTest.AnElementRemovedTellsTheWalksOverTheListFirst.
// - At most kListWalks walks go on in place at once (every change of any list looks at each);
//   a loop past them copies at its start.
//   LoopCommandsTest.LoopsPastTheWalksKeptInPlaceCopyAtTheirStart.
#ifndef MEASUREMENT_RULES_OBJECT_WALKS_H_
#define MEASUREMENT_RULES_OBJECT_WALKS_H_

class APMPArrayValue;

// A loop's walk over a list in place (for-of and for-in, loop_commands.cc): the list is read
// where it is while nothing changes it, and the walk is told (once, then forgotten) before the
// list's elements or length first change, so it copies what it has still to read and goes on over
// the list as it was. APMPObjectManager::beginListWalk notes it.
class APMPListWalk {
 public:
  explicit APMPListWalk(const APMPArrayValue* list) : list_(list) {}
  APMPListWalk(const APMPListWalk&) = delete;
  APMPListWalk& operator=(const APMPListWalk&) = delete;
  virtual ~APMPListWalk() = default;
  const APMPArrayValue* list() const { return list_; }
  // Before the list first changes: copies what the walk has still to read.
  virtual void listWillChange() = 0;

 private:
  const APMPArrayValue* list_;
};

#endif  // MEASUREMENT_RULES_OBJECT_WALKS_H_
