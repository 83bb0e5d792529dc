// The incremental mark-and-sweep collector of the event-editing interpreter and the journal that
// undoes a run (APMPObjectManager's collectGarbage, markSome, sweepSome, freeDead, regrey,
// journal and undoRun, defined in collector.cc; the hot barriers noteWrite, noteChange, shade
// and olderThanRun inline in object_manager.h).
//
// The roots are the runtime's two long-lived scopes (addRoot) and what lies outside the manager
// (APMPGarbageCollectionRoot: the editing callbacks). Marking is iterative, over an explicit
// stack, so deep or cyclic structures cannot overflow the native stack.
//
// Colours. An object is white while its mark is not the epoch of the collection under way
// (markEpoch_: each collection begins with a fresh one, so no mark needs clearing); grey while it
// is on the marking's stack, or is the object whose values a cut marking had not all pushed
// (walking_); black once marked with the epoch and its values pushed. The sweep frees the white.
// - Marks wrap before they reach kPushed, every mark cleared.
//   ObjectTablesTest.TheMarksWrapBeforeTheyReachTheMarkOfAnObjectPushed.
// - Once the stack holds as many entries as the table has slots, an object already marked, or
//   pushed for a value (its mark then the epoch with kPushed), is not pushed again.
//   ObjectTablesTest.TheMarkingsStackHoldsAnObjectOnceForTheValuesReferringToIt.
//
// Write barriers, while a marking is under way (runs go on between its steps):
// - An object or a scope a run changes is greyed again whole once black (regrey, through
//   noteWrite, noteWrites, noteChange and noteScopeWrite): what a run moves from an object not yet
//   marked into one marked already is marked with it.
//   CollectionRuleTest.CollectionsCutAtRandomNeverFreeWhatAProgramKeeps.
// - The object being walked when a run changes it starts its walk again (regrey).
//   CollectionRuleTest.AnObjectChangedMidWalkIsWalkedAgainFromItsStart.
// - Every value a run writes is greyed as it is written (shade). Where the object written to is
//   greyed again too, that covers it; what an undo puts back into a scope is greyed by this alone.
//   CollectionRuleTest.AValueAnUndoPutsBackWhileMarkingIsMarked.
// - An object made while marking is grey; one made while sweeping is born black (addToTable).
//   CollectionRuleTest.AnObjectMadeWhileMarkingIsUnderWayIsKeptByThatCollection,
//   CollectionRuleTest.AnObjectMadeWhileTheSweepIsUnderWayIsBornMarked.
// - A walk that goes on after a cut pushes what the object refers to besides its values.
//   CollectionRuleTest.AWalkThatGoesOnPushesWhatTheObjectRefersTo.
//
// The journal's undo rule. A run that may be run again (journalRun: a handled event) keeps, for
// each entry of a scope older than the run that it overwrites, the value the entry held before
// the run: its first write only, at most kJournalLength entries. Anything else older than the run
// that it changes (an object's elements or properties, a name added to an older scope, a
// constant, a callback registered, a line logged), or a write past the journal's length, makes
// the run one that cannot be undone (runCanBeUndone), and it is not run again. undoRun puts the
// values back, the last write first, each greyed when a marking is under way.
// CollectionRuleTest.ARunPastWhatTheJournalHoldsIsNotRunAgain,
// CollectionTest.AProgramSeesEachEventOnceWhateverTheCollectionDoes,
// CollectionRuleTest.AValueAnUndoPutsBackWhileMarkingIsMarked.
//
// When a step may run. Only between runs (after a program load, before and after a handled
// event), never while a program runs, so values held on the C++ stack during a run are never
// freed under them; never after a run the fuse stopped. Each step runs under a fuse and reads it
// every kCollectionStep objects marked, values pushed, slots swept or objects freed (and every
// kFuseCheckBytes freed); a step the fuse cuts keeps its progress (the marks, the stack, the
// place of the sweep, the dead not yet freed and still charged) and the next goes on from there.
// FuseTest.ACutCollectionGoesOnFromWhereItStoppedUntilItEnds,
// FuseTest.MarkingReadsTheFuseWithinAnObjectsNamedValues,
// FuseTest.FreeingLongListsReadsTheFuseBetweenThem,
// FuseTest.ACollectionCutByTheFuseLeavesTheHeapSound. A collection is due once the budget has grown
// past the garbage its marking's cost lets stay (collectionDue), and runs first, due or not, when
// the garbage stands between a run and its memory (roomShort, memoryStarved).
// CollectionTest.TheGarbageLetStayIsWhatMarkingCosts,
// CollectionRuleTest.AHeapCostlyToMarkLetsAtLeast64KiBStayAtTheBudgetsEdge,
// CollectionTest.ARunRefusedForMemoryMakesTheNextCollectFirst.
#ifndef MEASUREMENT_RULES_COLLECTOR_H_
#define MEASUREMENT_RULES_COLLECTOR_H_

#include <vector>

#include "measurement/rules/runtime_value.h"

class APMPHeapObject;

// Pushes the objects a value refers to (through return data too).
void APMPMarkValue(const APMPRuntimeValue& value, std::vector<APMPHeapObject*>* stack);

// Something outside the manager that keeps objects alive (the editing callbacks).
class APMPGarbageCollectionRoot {
 public:
  virtual ~APMPGarbageCollectionRoot() = default;
  virtual void markRoots(std::vector<APMPHeapObject*>* stack) const = 0;
};

#endif  // MEASUREMENT_RULES_COLLECTOR_H_
