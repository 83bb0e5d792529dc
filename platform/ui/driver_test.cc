// The driver's finding rules and the controls it works.
#include "platform/ui/driver.h"

#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "platform/ui/outline.h"
#include "platform/ui/state.h"
#include "platform/ui/ui_test_util.h"
#include "platform/ui/view.h"

namespace platform::ui {
namespace {

using testing::UiTest;

// A screen with one of each control the driver works. Its first text prints the name, focus,
// toggle and sort state, so a test checks an action's effect by finding that exact string. Actions
// append to the shared log.
struct Form {
  std::shared_ptr<std::vector<std::string>> log;
  State<std::string> name{""};
  State<std::string> secret{""};
  FocusState<bool> focused = false;
  State<bool> on = false;
  State<int> sort = 0;
  AnyView body() const {
    // The closures capture a copy of the shared log pointer, not `this`, so they reach the same
    // vector the fixture reads.
    auto l = log;
    // The header for the starting state reads "Name  focused 0 on 0 sort 0", with two spaces after
    // Name because the name is empty.
    return VStack({
                      Text(absl::StrCat("Name ", name.get(), " focused ", focused.get() ? 1 : 0,
                                        " on ", on.get() ? 1 : 0, " sort ", sort.get())),
                      TextField("Name", name.binding()).focused(focused.binding()).onSubmit([l] {
                        // The field's submit handler runs before the enclosing stack's, which is
                        // why the log reads "field submit" then "form submit".
                        l->push_back("field submit");
                      }),
                      SecureField("Password", secret.binding()),
                      Toggle("Switch", on.binding()),
                      Button("Same", [] {}).accessibilityIdentifier("first"),
                      Button("Same", [] {}).accessibilityIdentifier("second"),
                      Button("Off", [l] { l->push_back("off tapped"); }).disabled(true),
                      Menu({Section({Text("Sort files by")}),
                            Section({Picker("Sort by", sort.binding(),
                                            {Text("Added").tag(0), Text("Name").tag(1),
                                             Text("Size").tag(2)})},
                                    Text("Sort by"))},
                           SystemImage("ellipsis.circle")),
                      Text("Cell")
                          .onTapGesture([l] { l->push_back("cell tapped"); })
                          .contextMenu({Button("Share", "square.and.arrow.up",
                                               [l] { l->push_back("share"); }),
                                        Button(
                                            "Delete", "trash", [l] { l->push_back("delete"); },
                                            ButtonRole::kDestructive)}),
                  })
        .onSubmit([l] { l->push_back("form submit"); });
  }
};

// Shows a fresh Form before each test, sharing the fixture's log so the test can read what the
// actions appended.
class DriverTest : public UiTest {
 protected:
  std::shared_ptr<std::vector<std::string>> log = std::make_shared<std::vector<std::string>>();
  void SetUp() override { show(Form{log}); }
};

// Both buttons titled "Same" match, so the tap fails with FailedPrecondition and reports the
// count. Their test ids single out one. A text nothing shows gives NotFound, not an ambiguity.
TEST_F(DriverTest, AmbiguousMatchIsAnErrorAndTestIdsTellApart) {
  auto ambiguous = driver().tap("Same");
  EXPECT_EQ(ambiguous.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_NE(ambiguous.message().find("ambiguous: 2 matches"), std::string::npos) << ambiguous;
  EXPECT_OK(driver().tap(byId("second")));
  EXPECT_EQ(driver().tap("Nowhere").code(), absl::StatusCode::kNotFound);
}

// type appends, so "Ann" then "a" gives "Anna". Typing also focused the field (focused 1). clear
// empties the text but keeps the focus, so the header reads "Name  focused 1".
TEST_F(DriverTest, TextFieldsTypeSubmitAndFocus) {
  EXPECT_OK(driver().type("Name", "Ann"));
  EXPECT_OK(driver().type("Name", "a"));
  EXPECT_TRUE(driver().exists("Name Anna focused 1 on 0 sort 0")) << driver().outline();
  EXPECT_OK(driver().submit("Name"));
  EXPECT_EQ(*log, std::vector<std::string>({"field submit", "form submit"}));
  EXPECT_OK(driver().clear("Name"));
  EXPECT_TRUE(driver().exists("Name  focused 1 on 0 sort 0"));
}

// A secure field publishes only the length of its text (7 for "hunter2"). Its value attribute is
// empty (monostate), and the outline never contains the typed text.
TEST_F(DriverTest, SecureFieldTextIsNeverPublished) {
  EXPECT_OK(driver().type("Password", "hunter2"));
  auto field = driver().find("Password");
  ASSERT_TRUE(field.ok());
  EXPECT_EQ((*field)->attr("length"), AttrValue(int64_t{7}));
  EXPECT_TRUE(std::holds_alternative<std::monostate>((*field)->attr("value")));
  EXPECT_EQ(driver().outline().find("hunter2"), std::string::npos);
}

// Nothing was typed, so focus stays 0 while the switch turns on. Tapping a disabled button fails
// with FailedPrecondition, and its action never runs, so the log stays empty.
TEST_F(DriverTest, TogglesAndDisabledButtons) {
  EXPECT_OK(driver().toggle("Switch"));
  EXPECT_TRUE(driver().exists("Name  focused 0 on 1 sort 0"));
  auto disabled = driver().tap("Off");
  EXPECT_EQ(disabled.code(), absl::StatusCode::kFailedPrecondition) << disabled;
  EXPECT_TRUE(log->empty());
}

// Menu items can't be found until the menu opens. While it is open, only the menu takes input.
// Choosing "Size" writes its tag, 2, into sort and closes the menu.
TEST_F(DriverTest, MenuOpensAndAPickerOptionChoosesTheSelection) {
  EXPECT_FALSE(driver().exists("Size")) << "menu content is not on screen until it opens";
  EXPECT_OK(driver().tap(byImage("ellipsis.circle")));
  EXPECT_TRUE(driver().exists("Sort files by"));
  EXPECT_FALSE(driver().exists("Switch")) << "only the open menu takes input";
  EXPECT_OK(driver().choose("Size"));
  EXPECT_TRUE(driver().exists("Name  focused 0 on 0 sort 2")) << driver().outline();
  EXPECT_FALSE(driver().exists("Size")) << "choosing closes the menu";
}

// A tap runs the cell's tap gesture, and a long press opens its context menu. Choosing Delete logs
// "delete" after "cell tapped". closeMenu without a choice hands input back to the form, so
// "Switch" is found again.
TEST_F(DriverTest, LongPressOpensTheContextMenu) {
  EXPECT_FALSE(driver().exists("Delete"));
  EXPECT_OK(driver().tap("Cell"));
  EXPECT_OK(driver().longPress("Cell"));
  EXPECT_OK(driver().choose("Delete"));
  EXPECT_EQ(*log, std::vector<std::string>({"cell tapped", "delete"}));
  EXPECT_OK(driver().longPress("Cell"));
  EXPECT_OK(driver().closeMenu());
  EXPECT_TRUE(driver().exists("Switch"));
}

// Logs every scene phase change and every URL opened into the app.
struct PhaseAndURLs {
  std::shared_ptr<std::vector<std::string>> log;
  Environment<ScenePhase> phase{scenePhaseKey};
  AnyView body() const {
    auto l = log;
    // onChange is given the current phase on each body. The expected log holds only the three
    // changes, not the initial active phase.
    return Text(name(phase.get()))
        .onChange<ScenePhase>(phase.get(), [l](const ScenePhase& p) { l->push_back(name(p)); })
        .onOpenURL([l](const URL& url) { l->push_back("url " + url.string()); });
  }
};

class SceneInputTest : public UiTest {};

// The phases are logged in the order they were set. A URL that parses reaches onOpenURL with its
// full string. "not a url" fails with InvalidArgument and logs nothing.
TEST_F(SceneInputTest, ScenePhaseAndOpenedURLsReachTheScreen) {
  auto log = std::make_shared<std::vector<std::string>>();
  show(PhaseAndURLs{log});
  driver().setScenePhase(ScenePhase::kInactive);
  driver().setScenePhase(ScenePhase::kBackground);
  driver().setScenePhase(ScenePhase::kActive);
  EXPECT_OK(driver().openURL("file:///inbox/a.pdf"));
  EXPECT_EQ(driver().openURL("not a url").code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(*log, std::vector<std::string>(
                      {"inactive", "background", "active", "url file:///inbox/a.pdf"}));
}

// Pins the outline format: two spaces of indent per depth, the kind, quoted text, attributes, and
// the accepted actions in brackets.
TEST_F(SceneInputTest, OutlineShowsTheInteractiveTree) {
  show(NavigationView(VStack({Text("No Files")
                                  .font(Font::system(24, FontWeight::kBlack))
                                  .foregroundColor(Color::gray()),
                              LazyVGrid({GridItem::fixed(165), GridItem::fixed(165)},
                                        {ForEach(0, 2,
                                                 [](int i) {
                                                   // ForEach(0, 2, ...) builds file0 and file1, so the
                                                   // end is exclusive. The context menu adds longPress
                                                   // to the cell's tap.
                                                   return Text(absl::StrCat("file", i))
                                                       .onTapGesture([] {})
                                                       .contextMenu({Button("Delete", [] {})});
                                                 })}),
                              Button(SystemImage("plus"), [] {})})
                          .navigationTitle("Vault")));
  EXPECT_EQ(outline(driver().snapshot()),
            "NavigationView\n"
            "  NavigationLevel title=\"Vault\"\n"
            "    VStack\n"
            "      Text \"No Files\" font=system(24,black,default) foregroundColor=gray\n"
            "      LazyVGrid columns=\"fixed(165);fixed(165)\"\n"
            "        Text \"file0\" [tap,longPress] contextMenu\n"
            "        Text \"file1\" [tap,longPress] contextMenu\n"
            "      Button [tap]\n"
            "        Image plus (system)\n");
}

}  // namespace
}  // namespace platform::ui
