// State, identity and the render pass, shown with small demonstration screens.
#include "platform/ui/view_graph.h"

#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "platform/foundation/log.h"
#include "platform/ui/state.h"
#include "platform/ui/ui_test_util.h"
#include "platform/ui/view.h"

namespace platform::ui {
namespace {

using testing::UiTest;

// Counter is an observable model with one published count. `made` counts every construction in the
// process, and `last` watches the newest model built by CounterView without keeping it alive, so a
// test can see when the graph released it.
struct Counter : ObservableObject {
  Counter() { ++made; }
  Published<int> count{this, 0};
  static inline int made = 0;
  static inline std::weak_ptr<Counter> last;
};

struct CounterView {
  // The factory runs once for each identity in the tree. Rerenders reuse the stored model, and
  // only a view that left and came back gets a fresh one, which is why `made` goes from 1 to 2 in
  // the test below.
  StateObject<Counter> model{[] {
    auto c = std::make_shared<Counter>();
    Counter::last = c;
    return c;
  }};
  // The button writes through the model, and that write is what schedules the next pass showing
  // the new count.
  AnyView body() const {
    return VStack({
        Text(absl::StrCat("Count ", model->count.get())),
        Button("Add", [this] { model->count = model->count + 1; }),
    });
  }
};

// If takes CounterView in and out of the tree, so its identity and the StateObject stored under it
// are dropped while it is hidden.
struct ShowsCounter {
  State<bool> shown = true;
  AnyView body() const {
    return VStack({
        If(shown, CounterView{}),
        Button("Toggle", [this] { shown = !shown; }),
    });
  }
};

class ViewGraphTest : public UiTest {};

TEST_F(ViewGraphTest, StateObjectSurvivesRerendersAndIsNewAfterTheViewCameBack) {
  // `made` is static and shared by every test in the process, so it is reset before counting.
  Counter::made = 0;
  show(ShowsCounter{});
  EXPECT_OK(driver().tap("Add"));
  EXPECT_OK(driver().tap("Add"));
  EXPECT_TRUE(driver().exists("Count 2")) << driver().outline();
  EXPECT_EQ(Counter::made, 1);

  EXPECT_OK(driver().tap("Toggle"));  // the counter view leaves
  EXPECT_FALSE(driver().exists("Add"));
  // An expired weak pointer shows the graph held the only strong reference and let go when the
  // identity left the tree.
  EXPECT_TRUE(Counter::last.expired()) << "the model outlived its view";

  EXPECT_OK(driver().tap("Toggle"));  // and comes back with a new model
  // The new model starts at 0, not at the 2 the old one reached, so the state did not survive the
  // absence.
  EXPECT_TRUE(driver().exists("Count 0")) << driver().outline();
  EXPECT_EQ(Counter::made, 2);
}

// Watcher gets the model from the test, so the test can write the count outside any view action.
// onChange records every value it is called with.
struct Watcher {
  std::shared_ptr<std::vector<int>> seen;
  std::shared_ptr<Counter> model;
  AnyView body() const {
    auto s = seen;
    return Text(absl::StrCat(model->count.get())).onChange(model->count.get(), [s](const int& v) {
      s->push_back(v);
    });
  }
};

TEST_F(ViewGraphTest, OnChangeFiresOncePerRealChangeBetweenPasses) {
  auto seen = std::make_shared<std::vector<int>>();
  auto model = std::make_shared<Counter>();
  show(Watcher{seen, model});
  EXPECT_TRUE(seen->empty()) << "no change on the first pass";

  // onChange compares against the value seen in the previous pass, so 0 against 0 gives no call.
  model->count = 0;  // the same value
  driver().runUntilIdle();
  EXPECT_TRUE(seen->empty());

  model->count = 1;
  driver().runUntilIdle();
  EXPECT_EQ(*seen, std::vector<int>({1}));

  // Both writes land before the next pass. That pass compares 3 with the 1 it saw last time and
  // calls once with 3; 2 is never seen.
  model->count = 2;  // two changes in one turn: one pass, one call with the last value
  model->count = 3;
  driver().runUntilIdle();
  EXPECT_EQ(*seen, std::vector<int>({1, 3}));

  // The pass sees 3 and last saw 3, so no call, even though the model announced two changes.
  model->count = 4;  // there and back in one turn: nothing changed for the screen
  model->count = 3;
  driver().runUntilIdle();
  EXPECT_EQ(*seen, std::vector<int>({1, 3}));
}

// CountsBodies bumps a shared counter on each body evaluation, letting the test count passes from
// outside.
struct CountsBodies {
  std::shared_ptr<int> bodies;
  std::shared_ptr<Counter> model;
  AnyView body() const {
    ++*bodies;
    return Text(absl::StrCat(model->count.get()));
  }
};

TEST_F(ViewGraphTest, ChangesInOneTurnCoalesceIntoOnePass) {
  auto bodies = std::make_shared<int>(0);
  auto model = std::make_shared<Counter>();
  show(CountsBodies{bodies, model});
  ASSERT_EQ(*bodies, 1);
  model->count = 1;
  model->count = 2;
  model->count = 3;
  // Writes only schedule a pass, so the body count stays at 1 until the queue runs.
  EXPECT_EQ(*bodies, 1) << "a change never renders synchronously";
  driver().runUntilIdle();
  EXPECT_EQ(*bodies, 2);
  EXPECT_TRUE(driver().exists("3"));
}

// Uses the model directly, with no graph, to show the ordering of objectWillChange.
TEST(ObservableTest, PublishedAnnouncesBeforeStoring) {
  Counter counter;
  std::vector<int> readDuringAnnouncement;
  Cancellable c = counter.objectWillChange().sink(
      [&] { readDuringAnnouncement.push_back(counter.count.get()); });
  counter.count = 5;
  counter.count = 6;
  EXPECT_EQ(readDuringAnnouncement, std::vector<int>({0, 5}));
  EXPECT_EQ(counter.count.get(), 6);
  // After cancel the sink is not called, so the write of 7 leaves the log at two entries.
  c.cancel();
  counter.count = 7;
  EXPECT_EQ(readDuringAnnouncement.size(), 2u);
}

// Layers puts an opaque full-screen cover (systemBackground ignoring the safe area) over a button,
// behind an If that its own Uncover button clears.
struct Layers {
  std::shared_ptr<std::vector<std::string>> log;
  State<bool> covered = true;
  AnyView body() const {
    auto l = log;
    return ZStack({
        Button("Under", [l] { l->push_back("tapped under"); })
            .onAppear([l] { l->push_back("under appeared"); })
            .onDisappear([l] { l->push_back("under disappeared"); }),
        If(covered, ZStack({
                        ColorView(Color::systemBackground()).ignoresSafeArea(),
                        Button("Uncover", [this] { covered = false; }),
                    })),
    });
  }
};

TEST_F(ViewGraphTest, CoveredLayerCannotBeTappedYetItsLifecycleRuns) {
  auto log = std::make_shared<std::vector<std::string>>();
  show(Layers{log});
  EXPECT_EQ(*log, std::vector<std::string>({"under appeared"}));
  auto status = driver().tap("Under");
  // The covered button cannot be tapped; the driver reports NotFound rather than a failed tap.
  EXPECT_EQ(status.code(), absl::StatusCode::kNotFound) << status;

  // The outer ZStack of the body is expected as the first child of the snapshot's first layer
  // root.
  const Node& stack = *driver().snapshot().layers.front().root->children.front();
  ASSERT_EQ(stack.kind, Kind::kZStack);
  EXPECT_TRUE(stack.children[0]->occluded) << "renderers are told to leave it out";
  EXPECT_FALSE(stack.children[1]->occluded);

  EXPECT_OK(driver().tap("Uncover"));
  EXPECT_OK(driver().tap("Under"));
  // The log has no "under disappeared" and no second "under appeared": covering and uncovering
  // never ran lifecycle handlers.
  EXPECT_EQ(*log, std::vector<std::string>({"under appeared", "tapped under"}))
      << "being covered or uncovered is not a disappearance";
}

// Each upper layer fails a different rule for covering: fully clear, half opacity, or opaque but
// not ignoring the safe area. So the button underneath stays findable.
TEST_F(ViewGraphTest, ClearOrTranslucentLayersDoNotCover) {
  show(ZStack({
      Button("Under", [] {}), ColorView(Color::clear()).ignoresSafeArea(),
      ColorView(Color::black().withOpacity(0.5)).ignoresSafeArea(),
      ColorView(Color::blue()),  // opaque but not full screen
  }));
  EXPECT_OK(driver().find("Under").status());
}

// Row keeps a tap count in State under its identity and titles itself "name taps".
struct Row {
  std::string name;
  State<int> taps = 0;
  AnyView body() const {
    return Button(absl::StrCat(name, " ", taps.get()), [this] { taps = taps + 1; });
  }
};

struct Rows {
  State<std::vector<std::string>> names{std::vector<std::string>{"a", "b"}};
  AnyView body() const {
    // The id function returns the name itself, so each Row's identity follows its string, not its
    // position.
    return VStack({
        ForEach(
            names.get(), [](const std::string& n) { return n; },
            [](const std::string& n) { return AnyView(Row{n}); }),
        Button("Reverse",
               [this] {
                 // Reversing the order is the only change, so any state that moves must be
                 // following the ids.
                 names = std::vector<std::string>{"b", "a"};
               }),
    });
  }
};

TEST_F(ViewGraphTest, ExplicitIdsCarryStateWhenItemsMove) {
  show(Rows{});
  EXPECT_OK(driver().tap("b 0"));
  EXPECT_OK(driver().tap("Reverse"));
  // With positional identity, the first slot would keep a's 0 and the second slot b's 1, showing
  // "b 0" and "a 1". Seeing "b 1" and "a 0" proves the state followed the id.
  EXPECT_TRUE(driver().exists("b 1")) << driver().outline();
  EXPECT_TRUE(driver().exists("a 0"));
}

struct Delayed {
  State<int> count = 0;
  AnyView body() const {
    // The closure captures a copy of the view. The copy's State shares the graph's storage, so an
    // increment a second later still reaches the live count.
    return Button(absl::StrCat("Later ", count.get()), [self = *this] {
      dispatch::mainQueue()->asyncAfter(std::chrono::seconds(1),
                                        [self] { self.count = self.count + 1; });
    });
  }
};

TEST_F(ViewGraphTest, ACopyOfAViewSharesItsStorageForDelayedWork) {
  show(VStack({AnyView(Delayed{})}));
  EXPECT_OK(driver().tap("Later 0"));
  // The title still reads 0 on the second tap because neither delayed increment has run. Advancing
  // one second runs both, taking 0 to 1 to 2.
  EXPECT_OK(driver().tap("Later 0"));
  driver().advance(std::chrono::seconds(1));
  EXPECT_TRUE(driver().exists("Later 2")) << driver().outline();
}

struct NeedsModel {
  // The model is not passed in; it is resolved from the environment an ancestor set with
  // environmentObject, and the button writes through it.
  EnvironmentObject<Counter> model;
  AnyView body() const {
    return Button(absl::StrCat("Env ", model->count.get()), [this] { model->count = 9; });
  }
};

TEST_F(ViewGraphTest, EnvironmentObjectsReachViewsAndTheirActions) {
  auto model = std::make_shared<Counter>();
  show(VStack({AnyView(NeedsModel{})}).environmentObject(model));
  EXPECT_OK(driver().tap("Env 0"));
  EXPECT_EQ(model->count.get(), 9);
  EXPECT_TRUE(driver().exists("Env 9"));
}

// onChange writes n + 1 whenever n changes, so every pass changes the value it watches and asks
// for one more pass.
struct ChasesItsTail {
  State<int> n = 0;
  AnyView body() const {
    return Button(absl::StrCat("n ", n.get()), [this] { n = 1; })
        .onChange(n.get(), [this](const int& v) { n = v + 1; });
  }
};

TEST_F(ViewGraphTest, PassesThatKeepAskingForPassesStopWithAWarning) {
  ScopedLogCapture capture;
  show(ChasesItsTail{});
  EXPECT_OK(driver().tap("n 0"));  // each pass's onChange now writes the value it watches
  std::vector<std::string> lines = capture.lines();
  // The loop is cut off with exactly one warning naming the 100-pass limit. runUntilIdle then
  // returns 0, so no further work is left queued.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("kept asking for another pass 100 times"), std::string::npos);
  EXPECT_EQ(driver().runUntilIdle(), 0u) << "the loop stopped";
}

// Two items return the same id "x". The graph still builds two rows, each with its own state, and
// logs a warning.
TEST_F(ViewGraphTest, DuplicateIdsAreKeptApartAndReported) {
  ScopedLogCapture capture;
  std::vector<std::string> names{"x", "x"};
  show(VStack({ForEach(
      names, [](const std::string& n) { return n; },
      [](const std::string&) { return AnyView(Row{"r"}); })}));
  // find fails when more than one node matches, and the message reports 2 matches, proving two
  // separate nodes exist.
  auto both = driver().find("r 0");  // two rows, each with its own state: two distinct matches
  EXPECT_NE(both.status().message().find("ambiguous: 2 matches"), std::string::npos)
      << both.status();
  bool warned = false;
  for (const auto& l : capture.lines())
    warned = warned || l.find("occurs multiple times") != std::string::npos;
  EXPECT_TRUE(warned);
}

// A lazy grid of numbered rows under an optional cover; counts the rows it made and that appeared.
struct Stats {
  // Counts row builds across all passes, including rows built only to probe for more.
  int made = 0;
  // Counts onAppear calls, which run only for rows actually placed on screen.
  int appeared = 0;
};

// By default the grid holds a header plus 150 rows, which is 151 items. The optional cover lets a
// test hide the grid for one pass.
struct BigGrid {
  std::shared_ptr<Stats> stats;
  int count = 150;
  bool stacked = false;  // the same rows in a stack, which builds them all
  State<bool> covered = false;
  AnyView body() const {
    auto st = stats;
    // This closure runs once for each row a container evaluates, so `made` shows how many rows the
    // grid built.
    auto rows = ForEach(0, count, [st](int i) {
      ++st->made;
      return AnyView(Row{absl::StrCat("r", i)}).onAppear([st] { ++st->appeared; });
    });
    return ZStack({
        VStack({
            stacked ? VStack({rows}) : LazyVGrid({GridItem::flexible()}, {Text("head"), rows}),
            Button("Cover", [this] { covered = true; }),
        }),
        If(covered.get(), ZStack({
                              ColorView(Color::systemBackground()).ignoresSafeArea(),
                              Button("Uncover", [this] { covered = false; }),
                          })),
    });
  }
};

// Depth-first and parents first, this returns the first node of the kind or null.
const Node* findKind(const NodePtr& n, Kind kind) {
  if (n->kind == kind) return n.get();
  for (const auto& c : n->children) {
    if (const Node* f = findKind(c, kind)) return f;
  }
  return nullptr;
}

class LazyGridTest : public UiTest {
 protected:
  const Node& grid() {
    const Node* g = findKind(driver().snapshot().layers.front().root, Kind::kLazyVGrid);
    EXPECT_NE(g, nullptr);
    return *g;
  }
  // Items the grid holds now, looking through its ForEach.
  size_t built() {
    size_t n = 0;
    // A ForEach adds its children to the count, while any other child, such as the header, adds
    // one.
    for (const auto& c : grid().children) n += c->kind == Kind::kForEach ? c->children.size() : 1;
    return n;
  }
  void more() {
    // The "more" action is sent to the grid's node id. runUntilIdle then lets the pass it
    // schedules rebuild the window.
    EXPECT_OK(scene()->perform(grid().id, "more"));
    driver().runUntilIdle();
  }
  std::shared_ptr<Stats> stats_ = std::make_shared<Stats>();
};

TEST_F(LazyGridTest, BuildsItsFirstPageAndAPageMoreEachTimeItIsAsked) {
  show(BigGrid{stats_});
  // The header is the first of 60 items; one more row is made to see that rows remain.
  EXPECT_EQ(built(), kLazyGridPage);
  EXPECT_EQ(stats_->made, 60);
  EXPECT_EQ(stats_->appeared, 59) << "rows not built are not on screen";
  EXPECT_TRUE(driver().exists("r58 0"));
  EXPECT_FALSE(driver().exists("r59 0"));
  EXPECT_TRUE(grid().accepts("more"));

  // A row keeps its state and its node id as the window moves.
  EXPECT_OK(driver().tap("r3 0"));
  // The id of the tapped row is read under its new title so it can be compared after the window
  // grows.
  const int64_t id = driver().find("r3 1").value()->id;
  more();
  EXPECT_EQ(built(), 2 * kLazyGridPage);
  // 59 rows appeared earlier and 60 new rows appear now, giving 119. The rows already on screen do
  // not appear again.
  EXPECT_EQ(stats_->appeared, 119) << "only the new rows appear";
  ASSERT_TRUE(driver().find("r3 1").ok()) << driver().outline();
  EXPECT_EQ(driver().find("r3 1").value()->id, id);

  more();  // the last 31 rows: nothing left out, nothing more to ask for
  // The header plus 150 rows is 151 items, so nothing is left to ask for.
  EXPECT_EQ(built(), 151u);
  EXPECT_TRUE(driver().exists("r149 0"));
  EXPECT_FALSE(grid().accepts("more"));
  // Once the grid stops accepting "more", performing it fails with InvalidArgument.
  EXPECT_EQ(scene()->perform(grid().id, "more").code(), absl::StatusCode::kInvalidArgument);
}

TEST_F(LazyGridTest, OtherContainersBuildEveryItem) {
  show(BigGrid{stats_, 150, /*stacked=*/true});
  // The VStack makes all 150 rows, with no extra probe row.
  EXPECT_EQ(stats_->made, 150);
  EXPECT_TRUE(driver().exists("r149 0"));
}

TEST_F(LazyGridTest, AGridFitsItsWindowOrAsksForNothing) {
  // 59 rows plus the header exactly fill one page, so the grid has nothing more to offer.
  show(BigGrid{stats_, 59});
  EXPECT_EQ(built(), kLazyGridPage);
  EXPECT_FALSE(grid().accepts("more"));
}

TEST_F(LazyGridTest, ACoveredGridGoesBackToItsFirstPage) {
  show(BigGrid{stats_});
  more();
  more();
  EXPECT_EQ(built(), 151u);
  EXPECT_OK(driver().tap("Cover"));
  // Covered, it is not looked at: from the next pass on it holds one page.
  EXPECT_OK(scene()->perform(driver().find("Uncover").value()->id, "tap"));
  driver().runUntilIdle();
  // The pass that ran while the grid was covered reset its window, so it holds one page again and
  // accepts "more".
  EXPECT_EQ(built(), kLazyGridPage);
  EXPECT_TRUE(grid().accepts("more"));
}

}  // namespace
}  // namespace platform::ui
