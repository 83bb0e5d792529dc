// The browser renderer over real scenes of the ui layer (manual runtime, no server).
#include "web/renderer.h"

#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/ui/state.h"
#include "platform/ui/ui_test_util.h"
#include "platform/ui/view.h"
#include "platform/uikit/activity_view_controller.h"
#include "platform/uikit/image.h"

namespace web {
namespace {

namespace ui = platform::ui;
using ::testing::HasSubstr;
using ::testing::Not;
using ui::AnyView;

constexpr char kRoot[] = "/vault/Library/Storage/Outputs";

// Published values that fields, toggles, pickers, sheets and the cover bind to: writing one makes
// the scene redraw once the driver runs, and the next render() reads the new tree.
struct Model : ui::ObservableObject {
  ui::Published<bool> locked{this, false};
  ui::Published<bool> sheet{this, false};
  ui::Published<std::string> search{this, ""};
  ui::Published<std::string> secret{this, ""};
  ui::Published<std::string> name{this, ""};
  ui::Published<int> sort{this, 0};
  ui::Published<bool> toggle{this, false};
  int taps = 0;
};

class RendererTest : public ui::testing::UiTest {
 protected:
  // Builds the input the way a server would for the current scene: its snapshot, the ids of the
  // nodes that take input now, kRoot as the file root, and no resource query, so URLs here carry
  // only their own parameters.
  RenderedScreen render(bool locked = false) {
    RenderInput input;
    input.snapshot = &scene()->snapshot();
    // Only ids are kept, so the input stays usable after a later tap redraws the scene and frees
    // these nodes.
    for (const ui::Node* n : scene()->interactiveNodes()) input.interactive.insert(n->id);
    input.locked = locked;
    input.fileRoot = kRoot;
    return renderScreen(input, handles_);
  }
  std::string html(bool locked = false) { return render(locked).html; }

  // One handle table for the whole test, so handle stability and forgetting across successive
  // render() calls can be checked.
  ResourceHandles handles_;
};

TEST_F(RendererTest, EveryTextOfTheTreeIsEscapedWhereverItLands) {
  // Mixes a tag, both quote kinds and an ampersand, so every escape the renderer uses (&lt; &gt;
  // &quot; &#39; &amp;) must appear for the text to match the escaped form below.
  const std::string evil = "<img src=x onerror=alert(1)>\"'&";
  auto m = std::make_shared<Model>();
  m->name = evil;
  show(ui::NavigationView(ui::VStack({
                                         ui::Text(evil),
                                         ui::Button(evil, [] {}),
                                         ui::TextField(evil, ui::bind(m, &Model::name)),
                                         ui::Label(evil, "trash"),
                                         ui::Toggle(evil, ui::bind(m, &Model::toggle)),
                                         ui::Menu({ui::Button(evil, [] {})}, ui::Text("Menu")),
                                     })
                              .navigationTitle(evil)
                              .navigationBarTitleDisplayMode("inline")
                              .accessibilityIdentifier(evil)
                              .searchable(ui::bind(m, &Model::search), evil)));
  // Opening the menu puts its item into the tree as a menu layer, so the item's text is rendered
  // too.
  ASSERT_OK(driver().tap("Menu"));
  const std::string page = html();
  EXPECT_THAT(page, Not(HasSubstr("<img src=x")));
  // The raw tail being absent shows that quotes and the ampersand are escaped as well, not only
  // angle brackets.
  EXPECT_THAT(page, Not(HasSubstr("\"'&")));
  // Texts, attribute values (field value, placeholder, test id, search prompt), the title and the
  // open menu's item all carry the escaped form.
  const std::string escaped = "&lt;img src=x onerror=alert(1)&gt;&quot;&#39;&amp;";
  // Searching again from at + 1 counts every occurrence; a lower bound of 9 is asserted rather
  // than an exact count, so further places that carry the text do not break the test.
  size_t count = 0;
  for (size_t at = page.find(escaped); at != std::string::npos; at = page.find(escaped, at + 1)) {
    ++count;
  }
  EXPECT_GE(count, 9u) << page;
}

TEST_F(RendererTest, SecureFieldsNeverCarryTheirText) {
  auto m = std::make_shared<Model>();
  show(ui::VStack({ui::SecureField("Password", ui::bind(m, &Model::secret))}));
  // The driver finds the field by its placeholder and types seven characters into the bound model
  // value.
  ASSERT_OK(driver().type("Password", "hunter2"));
  const std::string page = html();
  EXPECT_THAT(page, Not(HasSubstr("hunter2")));
  EXPECT_THAT(page, HasSubstr("type=\"password\""));
  // Only the length reaches the page: 7 for the seven characters typed, and no value attribute at
  // all.
  EXPECT_THAT(page, HasSubstr("data-len=\"7\""));
  EXPECT_THAT(page, Not(HasSubstr("value=")));
}

// A vault under its lock: a z-stack whose top layer covers the screen.
struct Vault {
  // Shared with the button's closure; body() reads locked each time it is built, so setting it
  // makes the cover appear on the next redraw.
  std::shared_ptr<Model> model;
  AnyView body() const {
    auto m = model;
    AnyView vault =
        ui::NavigationView(
            ui::VStack({ui::Text("holiday-secret.jpg"), ui::Text("3 files"),
                        ui::Button("Open sheet", [m] { m->sheet = true; })})
                .navigationTitle("Marrow Vellum")
                .toolbar({ui::ToolbarItem("navigationBarTrailing", ui::Button("Sort", [] {}))}))
            .sheet(ui::bind(m, &Model::sheet), {},
                   [] { return ui::VStack({ui::Text("sheet-secret.pdf")}); });
    // The cover exists only while locked; its colour ignores the safe area, so it covers the whole
    // screen, which is what makes the layers under it occluded.
    AnyView cover = ui::If(
        m->locked.get(), ui::ZStack({ui::ColorView(ui::Color::systemBackground()).ignoresSafeArea(),
                                     ui::Text("Enter the password to continue")}));
    // The vault comes first and the cover last, so the cover is the top layer of the z-stack.
    return ui::ZStack({vault, cover});
  }
};

TEST_F(RendererTest, LockedCoverShowsNothingOfTheVaultNorItsSheets) {
  auto m = std::make_shared<Model>();
  show(Vault{m});
  // settle() lets the presentation finish, so the sheet is a full layer of the snapshot before the
  // first render.
  ASSERT_OK(driver().tap("Open sheet"));
  driver().settle();
  std::string open = html();
  EXPECT_THAT(open, HasSubstr("holiday-secret.jpg"));
  EXPECT_THAT(open, HasSubstr("sheet-secret.pdf"));

  // The cover comes up while the sheet is still presented above the vault.
  m->locked = true;
  driver().runUntilIdle();
  // The root layer and the sheet; the sheet is flagged presenterHidden because the cover now hides
  // the vault that presented it.
  ASSERT_EQ(driver().snapshot().layers.size(), 2u);
  EXPECT_TRUE(driver().snapshot().layers[1].presenterHidden);
  // The renderer also gets locked here, as the server would pass it while the cover is up.
  const std::string locked = html(true);
  EXPECT_THAT(locked, HasSubstr("Enter the password to continue"));
  // The navigation title and the toolbar button are in the list as well, so the bar above the
  // vault must go too, not only its body.
  for (const char* hidden : {"holiday-secret.jpg", "3 files", "sheet-secret.pdf", "Open sheet",
                             "Marrow Vellum", "Sort"}) {
    EXPECT_THAT(locked, Not(HasSubstr(hidden))) << hidden;
  }
}

TEST_F(RendererTest, OnlyWhatTakesInputNowCarriesAnId) {
  auto m = std::make_shared<Model>();
  show(Vault{m});
  // The node's id, kept: the tap below draws a new tree and frees this one.
  const auto buttonId = driver().find("Open sheet").value()->id;
  const std::string id = absl::StrCat("data-id=\"", buttonId, "\"");
  EXPECT_THAT(html(), HasSubstr(id));

  // The server checks posts against offered: while the button takes input, exactly one (id, "tap")
  // pair is listed.
  EXPECT_EQ(render().offered.count({buttonId, "tap"}), 1u);

  ASSERT_OK(driver().tap("Open sheet"));
  driver().settle();
  // With the sheet up, the root layer is still drawn but no longer among the interactive nodes.
  const RenderedScreen covered = render();
  const std::string& page = covered.html;
  // The vault under the sheet is shown but inert (its text as before, so it is not sent again),
  // and its button no longer takes input: the page gives it none and the server refuses it.
  EXPECT_THAT(page, HasSubstr(id));
  EXPECT_EQ(covered.offered.count({buttonId, "tap"}), 0u);
  EXPECT_THAT(page, HasSubstr("class=\"layer layer-root\" data-layer=\"0\" inert=\"\""));
  // The sheet layer ends right after its data-layer, with no inert attribute: it is the one taking
  // input.
  EXPECT_THAT(page, HasSubstr("class=\"layer layer-sheet\" data-layer=\"1\">"));
  // Swiping the sheet down is the backdrop's scene-wide action.
  EXPECT_THAT(page, HasSubstr("data-id=\"0\" data-act=\"dismiss\""));
}

// Closing a sheet starts its dismissal; until that ends the layer is drawn as leaving, with no
// backdrop action.
TEST_F(RendererTest, ALayerBeingDismissedStaysUntilItIsGoneButTakesNoInput) {
  auto m = std::make_shared<Model>();
  show(Vault{m});
  ASSERT_OK(driver().tap("Open sheet"));
  driver().settle();
  // Clearing the bound value begins the dismissal; runUntilIdle stops before it ends, so the layer
  // is still there, flagged beingDismissed.
  m->sheet = false;
  driver().runUntilIdle();
  ASSERT_TRUE(driver().snapshot().layers.back().beingDismissed);
  const std::string leaving = html();
  EXPECT_THAT(leaving, HasSubstr("class=\"layer layer-sheet leaving\" data-layer=\"1\">"));
  // The backdrop's dismiss action is not written while the sheet is already leaving.
  EXPECT_THAT(leaving, Not(HasSubstr("data-act=\"dismiss\"")));
  // Once settled, the layer is gone and nothing of its content is rendered.
  driver().settle();
  EXPECT_THAT(html(), Not(HasSubstr("sheet-secret.pdf")));
}

// Three previews: one inside the root, one absolute path outside it, and one that starts inside
// but climbs out through "..".
TEST_F(RendererTest, FilesGetHandlesOnlyInsideTheVaultFolderAndNeverWhileLocked) {
  show(ui::VStack({
      ui::Representable("PreviewController",
                        {{"url", std::string("file://") + kRoot + "/scan.pdf"}}),
      ui::Representable("PreviewController", {{"url", std::string("file:///etc/passwd")}}),
      ui::Representable("PreviewController",
                        {{"url", std::string("file://") + kRoot + "/../../../../etc/shadow"}}),
  }));
  RenderedScreen open = render();
  // Only the file inside the root gets a handle; the other two add no resource and none of their
  // paths reach the page.
  ASSERT_EQ(open.resources.size(), 1u);
  const auto& [handle, resource] = *open.resources.begin();
  EXPECT_EQ(resource.path, std::string(kRoot) + "/scan.pdf");
  // 128 random bits written as hex: 32 characters.
  EXPECT_EQ(handle.size(), 32u);
  EXPECT_THAT(open.html, HasSubstr("<iframe class=\"preview-doc\" src=\"/file/" + handle + "\""));
  EXPECT_THAT(open.html, Not(HasSubstr("passwd")));
  // The page never carries the real folder, only the handle under /file/.
  EXPECT_THAT(open.html, Not(HasSubstr(kRoot)));
  // The same file keeps its handle from render to render.
  EXPECT_EQ(render().resources.begin()->first, handle);

  // A locked render makes no handle and writes no file URL at all.
  RenderedScreen locked = render(true);
  EXPECT_TRUE(locked.resources.empty());
  EXPECT_THAT(locked.html, Not(HasSubstr("/file/")));
}

// Sixty renders each show one file; i % 20 == 0 shows first.pdf, at i = 0, 20 and 40, and every
// other i shows "<i>.pdf".
TEST_F(RendererTest, HandlesAreKeptForTheFilesOnScreenOnly) {
  auto previewOf = [](const std::string& name) {
    return ui::Representable("PreviewController",
                             {{"url", std::string("file://") + kRoot + "/" + name}});
  };
  // A long browse: every render shows one file of many, and shows the first again now and then.
  std::string first;
  for (int i = 0; i < 60; ++i) {
    // For example i = 20 gives "first.pdf" and i = 21 gives "21.pdf".
    const std::string name = i % 20 == 0 ? std::string("first.pdf") : absl::StrCat(i, ".pdf");
    show(ui::VStack({previewOf(name)}));
    // Each render keeps only the files of the screen it renders, so the table never grows past the
    // one file shown.
    RenderedScreen screen = render();
    ASSERT_EQ(screen.resources.size(), 1u);
    // One file handle after every render, however many files were shown before.
    EXPECT_EQ(handles_.fileCount(), 1u) << "after " << name;
    if (i == 0) first = screen.resources.begin()->first;
    // A file that left the screen and came back is offered under a new handle.
    if (i > 0 && name == "first.pdf") {
      EXPECT_NE(screen.resources.begin()->first, first);
    }
  }
  // A lock shows no file but keeps the open screen's handles for the unlock.
  const std::string last = render().resources.begin()->first;
  // The locked render makes no handle and forgets none, so the count stays 1 and the unlocked
  // render after it finds the same handle.
  EXPECT_TRUE(render(true).resources.empty());
  EXPECT_EQ(handles_.fileCount(), 1u);
  EXPECT_EQ(render().resources.begin()->first, last);
}

// One preview for each kind: picture, video, HTML, and a type with no viewer.
TEST_F(RendererTest, PreviewsPickTheViewerByTypeAndNeverRunActiveFiles) {
  auto preview = [](const std::string& name) {
    return ui::Representable("PreviewController",
                             {{"url", std::string("file://") + kRoot + "/" + name}});
  };
  // Each preview picks its element by the file name's extension.
  show(ui::VStack({preview("a.jpg"), preview("b.mp4"), preview("c.html"), preview("d.bin")}));
  const std::string page = html();
  EXPECT_THAT(page, HasSubstr("<img class=\"preview-image\" src=\"/file/"));
  EXPECT_THAT(page, HasSubstr("<video class=\"preview-media\" src=\"/file/"));
  // HTML is shown as text, in a frame where nothing runs.
  EXPECT_THAT(page, testing::ContainsRegex("<iframe class=\"preview-doc preview-text\" "
                                           "src=\"/file/[0-9a-f]+\\?as=text\" sandbox=\"\""));
  // A type with no viewer gets a message instead of a URL.
  EXPECT_THAT(page, HasSubstr("No preview for this kind of file"));
}

TEST_F(RendererTest, ThumbnailsAreImagesByHandleAndVanishWhileLocked) {
  // A picture held in memory, whose description names a file.
  auto picture = platform::uikit::UIImage::withData("\x89PNG...", "image/png", {250, 250},
                                                    "thumbnail of holiday.jpg");
  // The second image only has the first one's name: a name never finds a picture.
  show(ui::VStack({ui::Image(picture).resizable().aspectRatio(ui::ContentMode::kFit).frame(80, 80),
                   ui::Image("thumbnail of holiday.jpg")}));
  // Only the picture object gets a handle; the named image does not resolve to it.
  RenderedScreen open = render();
  ASSERT_EQ(open.resources.size(), 1u);
  size_t images = 0;
  // Counting <img tags shows that the image given only by name writes no picture at all.
  for (size_t at = open.html.find("<img"); at != std::string::npos;
       at = open.html.find("<img", at + 1)) {
    ++images;
  }
  EXPECT_EQ(images, 1u);
  // The resource holds the same shared picture the view was built with, for the thumbnail request
  // to serve.
  EXPECT_EQ(open.resources.begin()->second.image, picture);
  // resizable() and the frame give fill gh gv, a fitting aspect ratio gives object-fit:contain,
  // and alt stays empty.
  EXPECT_THAT(open.html, HasSubstr("<img class=\"img fill gh gv\" style=\"object-fit:contain;\" "
                                   "src=\"/thumb/" +
                                   open.resources.begin()->first + "\" alt=\"\""));
  // The picture's description (which may name a file) is never written.
  EXPECT_THAT(open.html, Not(HasSubstr("holiday")));

  // While locked, no picture handle is made and no /thumb/ URL is written.
  RenderedScreen locked = render(true);
  EXPECT_TRUE(locked.resources.empty());
  EXPECT_THAT(locked.html, Not(HasSubstr("/thumb/")));
}

// A menu holding a section title and a sort picker, opened from a symbol-only label.
TEST_F(RendererTest, OpenMenuIsAPanelOfItsItemsAndThePickerOptions) {
  auto m = std::make_shared<Model>();
  show(ui::VStack(
      {ui::Menu({ui::Section({ui::Text("Sort files by")}),
                 ui::Section({ui::Picker<int>("Sort by", ui::bind(m, &Model::sort),
                                              {ui::Text("Added").tag(0), ui::Text("Name").tag(1)})},
                             ui::Text("Sort by"))},
                ui::SystemImage("ellipsis.circle"))}));
  // The label has no text, so the menu is found by its symbol; the node is read before the tap
  // redraws the tree.
  const ui::Node* menu = driver().find(ui::byImage("ellipsis.circle")).value();
  // Closed, the menu is a tap target like a button.
  EXPECT_THAT(html(), HasSubstr(absl::StrCat("data-id=\"", menu->id, "\" data-act=\"tap\"")));
  ASSERT_OK(driver().tap(ui::byImage("ellipsis.circle")));
  const std::string page = html();
  // Open, it is a layer of its own: a backdrop posts closeMenu for node 0, and data-anchor names
  // the menu that opened it, whose position the page can use.
  EXPECT_THAT(page, HasSubstr("class=\"layer layer-menu\""));
  EXPECT_THAT(page, HasSubstr("data-id=\"0\" data-act=\"closeMenu\""));
  EXPECT_THAT(page, HasSubstr(absl::StrCat("data-anchor=\"", menu->id, "\"")));
  // The picker's "Name" option, looked up in the tree drawn after the menu opened.
  const ui::Node* name = driver().find("Name").value();
  // Options post choose; sort is 0, so Added is checked and Name is not.
  EXPECT_THAT(page, HasSubstr(absl::StrCat("aria-checked=\"false\" data-id=\"", name->id,
                                           "\" data-act=\"choose\"")));
  EXPECT_THAT(page, HasSubstr("aria-checked=\"true\""));
  // The layer under the open menu takes no input.
  EXPECT_THAT(page, HasSubstr("data-layer=\"0\" inert=\"\""));
}

// Three items of a ForEach in a two-column grid; each item has a tap and a context menu, wrapping
// it in modifiers.
TEST_F(RendererTest, EachItemOfAForEachIsAGridCellOfItsOwn) {
  std::vector<std::string> names = {"a.jpg", "b.pdf", "c.mov"};
  show(ui::LazyVGrid({ui::GridItem::fixed(100), ui::GridItem::fixed(100)},
                     {ui::ForEach(
                         names, [](const std::string& n) { return n; },
                         [](const std::string& n) {
                           return ui::Text(n).onTapGesture([] {}).contextMenu(
                               {ui::Button("Delete", [] {})});
                         })}));
  // Three cells means the ForEach is spread into its items and not drawn as one cell that holds
  // them all.
  const std::string page = html();
  size_t cells = 0;
  for (size_t at = page.find("class=\"col cell\""); at != std::string::npos;
       at = page.find("class=\"col cell\"", at + 1)) {
    ++cells;
  }
  EXPECT_EQ(cells, 3u) << page;
}

// Counts matches, restarting one character after each hit, so overlapping matches are counted too.
size_t count(const std::string& page, const std::string& what) {
  size_t n = 0;
  for (size_t at = page.find(what); at != std::string::npos; at = page.find(what, at + 1)) ++n;
  return n;
}

// 130 items in a lazy grid inside a scroll view; the first render holds only the first 60.
TEST_F(RendererTest, ALazyGridShowsWhatItBuiltAndAsksForMoreAtItsEnd) {
  show(ui::ScrollView({ui::LazyVGrid({ui::GridItem::fixed(100)}, {ui::ForEach(0, 130, [](int i) {
                                       return ui::Text(absl::StrCat("file ", i));
                                     })})}));
  auto gridId = [this] {
    // Walks the first child down from the root layer to the grid; it is called afresh each time,
    // so it reads the current snapshot.
    const ui::Node* n = scene()->snapshot().layers.front().root.get();
    while (n->kind != ui::Kind::kLazyVGrid && !n->children.empty()) n = n->children.front().get();
    return n->id;
  };
  RenderedScreen first = render();
  EXPECT_EQ(count(first.html, "class=\"col cell\""), 60u) << first.html;
  // Item 60 is the 61st, the first one not built yet.
  EXPECT_THAT(first.html, Not(HasSubstr(">file 60<")));
  // The sentinel after the last cell posts "more" for the grid, and the same pair is offered.
  const std::string sentinel = absl::StrCat("class=\"more\" aria-hidden=\"true\" data-id=\"",
                                            gridId(), "\" data-act=\"more\"");
  EXPECT_THAT(first.html, HasSubstr(sentinel));
  EXPECT_TRUE(first.offered.count({gridId(), "more"}));

  // Performs what the page would post; runUntilIdle lets the grid build its next items before the
  // next post.
  ASSERT_OK(scene()->perform(gridId(), "more"));
  driver().runUntilIdle();
  ASSERT_OK(scene()->perform(gridId(), "more"));
  driver().runUntilIdle();
  RenderedScreen all = render();
  // After two posts all 130 items are built, item 129 included.
  EXPECT_EQ(count(all.html, "class=\"col cell\""), 130u);
  EXPECT_THAT(all.html, HasSubstr(">file 129<"));
  // With nothing left to build, no sentinel is written and "more" is not offered.
  EXPECT_THAT(all.html, Not(HasSubstr("class=\"more\"")));
  EXPECT_FALSE(all.offered.count({gridId(), "more"}));
}

// A cell with a tap and a context menu whose second item is destructive.
TEST_F(RendererTest, ContextMenusAreAButtonAndARightClick) {
  show(ui::VStack(
      {ui::Text("photo.jpg")
           .onTapGesture([] {})
           .contextMenu({ui::Button("Share", "square.and.arrow.up", [] {}),
                         ui::Button(
                             "Delete", "trash", [] {}, ui::ButtonRole::kDestructive)})}));
  const ui::Node* cell = driver().find("photo.jpg").value();
  const std::string page = html();
  // data-ctx marks the cell as a right-click target, and longPress is the action the page posts
  // for it.
  EXPECT_THAT(page, HasSubstr(absl::StrCat("data-ctx=\"", cell->id, "\"")));
  EXPECT_THAT(page, HasSubstr(absl::StrCat("data-id=\"", cell->id, "\" data-act=\"longPress\"")));
  ASSERT_OK(driver().longPress("photo.jpg"));
  // After the long press the menu is open; the destructive role adds the destructive class to its
  // item.
  EXPECT_THAT(html(), HasSubstr("class=\"btn menu-item destructive\""));
}

TEST_F(RendererTest, ShareSheetOffersTheFileAsADownload) {
  // The button presents a share sheet from the root view controller, for a file under the root
  // whose URL has a percent-encoded space.
  show(ui::VStack({ui::Button("Share", [] {
    auto share = std::make_shared<platform::uikit::UIActivityViewController>(
        std::vector<std::string>{std::string("file://") + kRoot + "/scan%20one.pdf"});
    auto root = platform::uikit::UIApplication::shared()->windows().front()->rootViewController();
    root->present(share, true);
  })}));
  ASSERT_OK(driver().tap("Share"));
  driver().settle();
  RenderedScreen open = render();
  ASSERT_EQ(open.resources.size(), 1u);
  // The path is decoded: %20 becomes a space.
  EXPECT_EQ(open.resources.begin()->second.path, std::string(kRoot) + "/scan one.pdf");
  // The link fetches with download=1 and names the download after the decoded file name.
  EXPECT_THAT(open.html, HasSubstr(absl::StrCat("href=\"/file/", open.resources.begin()->first,
                                                "?download=1\" download=\"scan one.pdf\"")));
  // Completing posts kDownloadActivity as its value; cancel is offered beside it.
  EXPECT_THAT(open.html, HasSubstr(absl::StrCat("data-act=\"complete\" data-value=\"",
                                                kDownloadActivity, "\"")));
  EXPECT_THAT(open.html, HasSubstr("data-act=\"cancel\""));
}

// Colours, fonts, alignment, padding, spacing, grid columns and frames each map to one CSS
// property built from numbers.
TEST_F(RendererTest, LayoutBecomesFlexGridAndInlineStyleFromNumbersOnly) {
  show(ui::ZStack({
      ui::ColorView(ui::Color::systemGroupedBackground()).ignoresSafeArea(),
      ui::VStack({ui::Text("Title")
                      .font(ui::Font::system(24, ui::FontWeight::kBlack))
                      .foregroundColor(ui::Color::gray()),
                  ui::Spacer(),
                  ui::LazyVGrid({ui::GridItem::fixed(165), ui::GridItem::fixed(165)},
                                {ui::Text("a"), ui::Text("b")}),
                  ui::HStack({ui::Text("x")}, ui::Alignment::kTop, 4)},
                 ui::Alignment::kLeading)
          .padding(ui::kBottomEdge, 50),
      ui::Circle().fill(ui::Color::rgb(0.2, 0.4, 1, 0.5)).frame(60, 60),
  }));
  const std::string page = html();
  // The system grouped background is written as rgba(242,242,247,1).
  EXPECT_THAT(page, HasSubstr("class=\"color gh gv\" style=\"background:rgba(242,242,247,1);\""));
  // A system font of size 24, weight black, gives font-weight 900; gray is rgba(142,142,147,1).
  EXPECT_THAT(page, HasSubstr("<span class=\"t\" style=\"font-size:24px;font-weight:900;"
                              "color:rgba(142,142,147,1);\">Title</span>"));
  // A leading column aligns its items at flex-start.
  EXPECT_THAT(page, HasSubstr("style=\"align-items:flex-start;\""));
  EXPECT_THAT(page, HasSubstr("style=\"padding-bottom:50px;\""));
  EXPECT_THAT(page, HasSubstr("grid-template-columns:165px 165px;"));
  EXPECT_THAT(page, HasSubstr("<div class=\"col cell\"><span class=\"t\">a</span></div>"));
  // A top-aligned row with spacing 4 gives flex-start and a 4px gap.
  EXPECT_THAT(page, HasSubstr("<div class=\"row\" style=\"align-items:flex-start;gap:4px;\">"));
  // rgb(0.2, 0.4, 1, 0.5) gives 0.2 × 255 = 51, 0.4 × 255 = 102, 1 × 255 = 255, and alpha 0.5.
  EXPECT_THAT(page, HasSubstr("border-radius:50%;background:rgba(51,102,255,0.5);"));
  // A fixed frame sets its width and height and stops the box from shrinking in the flex layout.
  EXPECT_THAT(page, HasSubstr("style=\"width:60px;height:60px;flex-shrink:0;\""));
}

// The name field starts as "draft", so its value is written into the input.
TEST_F(RendererTest, FieldsTogglesAndTheSearchFieldPostTheirOwnActions) {
  auto m = std::make_shared<Model>();
  m->name = "draft";
  show(ui::NavigationView(
      ui::VStack({ui::TextField("Name", ui::bind(m, &Model::name)).submitLabel("done"),
                  ui::Toggle("Face ID", ui::bind(m, &Model::toggle))})
          .searchable(ui::bind(m, &Model::search))));
  const std::string page = html();
  // The field posts setText; its submit label becomes enterkeyhint.
  EXPECT_THAT(page, testing::ContainsRegex("<input class=\"field\" type=\"text\" "
                                           "placeholder=\"Name\" [^>]*value=\"draft\" "
                                           "enterkeyhint=\"done\" data-id=\"[0-9]+\" "
                                           "data-act=\"setText\">"));
  // The toggle is a switch-role checkbox with a data-k key that posts toggle.
  EXPECT_THAT(page, testing::ContainsRegex("type=\"checkbox\" role=\"switch\" data-k=\"[0-9]+\" "
                                           "data-id=\"[0-9]+\" data-act=\"toggle\""));
  // With no prompt given, the search field's placeholder is "Search" and its value is the empty
  // search text.
  EXPECT_THAT(page, testing::ContainsRegex("type=\"search\" placeholder=\"Search\" value=\"\" "
                                           ".*data-act=\"search\""));
}

// The page keeps an input (its focus, what is being typed) by its key: every input has one, and it
// stays while the input does, whatever the screen around it does (a search narrowing the list
// under it, the list going empty).
TEST_F(RendererTest, EveryInputKeepsItsKeyAcrossRenders) {
  // The list shows only the names that contain the search text; for no match it shows "No Files".
  auto m = std::make_shared<Model>();
  struct Screen {
    std::shared_ptr<Model> m;
    AnyView body() const {
      std::vector<std::string> names;
      // "s" matches all three names, "sh" to "sho" match two, "shot" one, "shotx" none and "" all.
      for (const char* n : {"screenshot.png", "shopping.txt", "notes.md"}) {
        if (std::string(n).find(m->search.get()) != std::string::npos) names.push_back(n);
      }
      return ui::VStack({ui::If(names.empty(), ui::Text("No Files")),
                         ui::ForEach(
                             names, [](const std::string& n) { return n; },
                             [](const std::string& n) { return AnyView(ui::Text(n)); }),
                         ui::TextField("Name", ui::bind(m, &Model::name)),
                         ui::Toggle("Face ID", ui::bind(m, &Model::toggle)),
                         ui::Picker<int>("Sort by", ui::bind(m, &Model::sort),
                                         {ui::Text("Added").tag(0), ui::Text("Name").tag(1)})})
          .navigationTitle("Vault")
          .searchable(ui::bind(m, &Model::search));
    }
  };
  show(ui::NavigationView(Screen{m}));
  // Collects, in page order, the data-k attribute of each <input and then each <select; a tag with
  // no data-k before its closing '>' records "none".
  auto keys = [this] {
    std::vector<std::string> out;
    const std::string page = html();
    for (size_t at = page.find("<input"); at != std::string::npos;
         at = page.find("<input", at + 1)) {
      const size_t end = page.find('>', at);
      const size_t k = page.find("data-k=\"", at);
      // The substring runs from data-k=" to the quote that closes the value, so the key's value is
      // compared too.
      out.push_back(k < end ? page.substr(k, page.find('"', k + 8) - k) : "none");
    }
    for (size_t at = page.find("<select"); at != std::string::npos;
         at = page.find("<select", at + 1)) {
      const size_t end = page.find('>', at);
      const size_t k = page.find("data-k=\"", at);
      out.push_back(k < end ? page.substr(k, page.find('"', k + 8) - k) : "none");
    }
    return out;
  };
  const std::vector<std::string> first = keys();
  ASSERT_EQ(first.size(), 4u);  // search, field, switch, picker
  EXPECT_THAT(first, testing::Not(testing::Contains("none")));
  // The typed texts make the list shrink, go empty (showing "No Files"), then come back in full.
  for (const char* typed : {"s", "sh", "sho", "shot", "shotx", ""}) {
    ASSERT_OK(driver().search(typed));
    EXPECT_EQ(keys(), first) << "after typing \"" << typed << "\"";
  }
}

// A greedy label of bounded size (the introduction's pill: a gradient of at most 250 by 60) takes
// the space offered up to its bounds, and so does its button; padding adds to the bounds it wraps.
TEST_F(RendererTest, BoundsOfAFrameReachTheButtonAndThePaddingAroundIt) {
  // A button whose label is a gradient with text, framed to at most 250 by 60.
  show(ui::VStack({
      ui::Button(ui::ZStack({ui::LinearGradient({ui::Color::blue(), ui::Color::red()},
                                                ui::Alignment::kTop, ui::Alignment::kBottom),
                             ui::Text("Continue")})
                     .frame(ui::Frame{.maxWidth = 250, .maxHeight = 60}),
                 [] {}),
      ui::Text("Card")
          .frame(ui::Frame{.maxHeight = 220})
          .padding(ui::kHorizontalEdges, 16)
          .accessibilityIdentifier("card"),
      ui::Text("Welcome to Marrow Vellum").lineLimit(1).minimumScaleFactor(0.5),
  }));
  const std::string page = html();
  // The bounds reach the button itself: bw bh on its class and max sizes in its style.
  EXPECT_THAT(page, testing::ContainsRegex("<button class=\"btn gh gv bw bh\" "
                                           "style=\"max-width:250px;max-height:60px;\""));
  // The card's frame and its horizontal padding of 16 are written on one column box.
  EXPECT_THAT(page, testing::ContainsRegex("class=\"col pad\" style=\"max-height:220px;"
                                           "padding-left:16px;padding-right:16px;\""));
  // The smallest scale is passed on as data for the page.
  EXPECT_THAT(page, HasSubstr("data-min-scale=\"0.5\""));
}

// A weight given on its own wins over the font's, whichever modifier comes first (the
// introduction's titles are a sized font made heavier).
TEST_F(RendererTest, AWeightOfItsOwnWinsOverTheFontsWeight) {
  // The weight is set after the font for "after", before it for "before", and only by the font for
  // "font only".
  show(ui::VStack({
      ui::Text("after").font(ui::Font::system(26)).fontWeight(ui::FontWeight::kHeavy),
      ui::Text("before").fontWeight(ui::FontWeight::kBold).font(ui::Font::system(18)),
      ui::Text("font only").font(ui::Font::system(24, ui::FontWeight::kBlack)),
  }));
  const std::string page = html();
  // Heavy gives 800, written after the size in modifier order.
  EXPECT_THAT(page, HasSubstr("style=\"font-size:26px;font-weight:800;\">after<"));
  // Bold, 700, given first, is kept although the font given after it has a weight of its own.
  EXPECT_THAT(page, HasSubstr("style=\"font-weight:700;font-size:18px;\">before<"));
  EXPECT_THAT(page, HasSubstr("style=\"font-size:24px;font-weight:900;\">font only<"));
}

// Item groups given together as one group of the toolbar each go where they ask to: the
// main screen's settings button leads, its sort menu trails.
TEST_F(RendererTest, ToolbarGroupsInAGroupKeepTheirPlacements) {
  // One toolbar group holding a leading and a trailing group.
  show(ui::NavigationView(
      ui::Text("Files")
          .navigationTitle("Marrow Vellum")
          .toolbar({ui::Group({
              ui::ToolbarItemGroup("navigationBarLeading", {ui::Button("Settings", [] {})}),
              ui::ToolbarItemGroup("navigationBarTrailing", {ui::Button("Sort", [] {})}),
          })})));
  const std::string page = html();
  // Each group goes to its side of the bar: leading to bar-l, trailing to bar-r.
  EXPECT_THAT(page, testing::ContainsRegex(
                        "<div class=\"bar-l row\"><button[^>]*><span class=\"t\">Settings<"));
  EXPECT_THAT(page, testing::ContainsRegex(
                        "<div class=\"bar-r row\"><button[^>]*><span class=\"t\">Sort<"));
}

// A frame of the size a geometry reader hands its content is the reader's whole area, whatever
// the page's size; other frames keep their numbers, and the reader takes the space offered.
TEST_F(RendererTest, AFrameOfTheReadersSizeFillsTheReader) {
  // The reader's content is framed at its whole size and at half its width.
  show(ui::ZStack({ui::GeometryReader([](const ui::GeometryProxy& g) {
    return ui::VStack({ui::Image("intro1").resizable().frame(g.width, g.height),
                       ui::Text("half").frame(g.width / 2, 20)});
  })}));
  const std::string page = html();
  EXPECT_THAT(page, HasSubstr("class=\"col geometry gh gv\""));
  // A frame of exactly the reader's size becomes 100% in both directions.
  EXPECT_THAT(page, HasSubstr("style=\"width:100%;height:100%;flex-shrink:0;\""));
  // Half the reader's width is written as 195px, so the reader's width is 390 here.
  EXPECT_THAT(page, HasSubstr("style=\"width:195px;height:20px;flex-shrink:0;\""));
}

// A switch whose label is hidden is still named by it, or by the name given for it.
TEST_F(RendererTest, SwitchesWithHiddenLabelsKeepTheirName) {
  // Both toggles hide their label: one has a text label, the other an empty one named only by its
  // accessibility label.
  auto m = std::make_shared<Model>();
  show(ui::VStack({
      ui::Toggle("Face ID", ui::bind(m, &Model::toggle)).labelsHidden(),
      ui::Toggle(ui::EmptyView(), ui::bind(m, &Model::toggle))
          .labelsHidden()
          .accessibilityLabel("Send usage data"),
  }));
  const std::string page = html();
  EXPECT_THAT(page, testing::ContainsRegex("role=\"switch\" aria-label=\"Face ID\""));
  EXPECT_THAT(page, testing::ContainsRegex("role=\"switch\" aria-label=\"Send usage data\""));
  // The hidden label is not written as visible text; it only names the switch.
  EXPECT_THAT(page, Not(HasSubstr("<span class=\"t\">Face ID</span>")));
}

// What the browser fetches by itself carries the page's credential in its query.
TEST_F(RendererTest, FileAndPictureURLsCarryTheResourceQuery) {
  // A picture and two previews, one shown as text and one offered as a download, so every URL form
  // is checked.
  auto picture = platform::uikit::UIImage::withData("png", "image/png", {10, 10}, "thumb");
  show(ui::VStack({
      ui::Image(picture),
      ui::Representable("PreviewController", {{"url", absl::StrCat("file://", kRoot, "/a.txt")}}),
      ui::Representable("PreviewController", {{"url", absl::StrCat("file://", kRoot, "/b.bin")}}),
  }));
  // Built by hand, because render() leaves resourceQuery empty.
  RenderInput input;
  input.snapshot = &scene()->snapshot();
  for (const ui::Node* n : scene()->interactiveNodes()) input.interactive.insert(n->id);
  input.locked = false;
  input.fileRoot = kRoot;
  input.resourceQuery = "session=abc";
  const std::string page = renderScreen(input, handles_).html;
  // The query comes right after the handle; any parameter of the URL's own follows it, joined by
  // an escaped ampersand.
  EXPECT_THAT(page, testing::ContainsRegex("src=\"/thumb/[0-9a-f]{32}\\?session=abc\""));
  EXPECT_THAT(page, testing::ContainsRegex("src=\"/file/[0-9a-f]{32}\\?session=abc&amp;as=text\""));
  EXPECT_THAT(page,
              testing::ContainsRegex("href=\"/file/[0-9a-f]{32}\\?session=abc&amp;download=1\""));
}

}  // namespace
}  // namespace web
