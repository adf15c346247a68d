// The table view, menus and the input-source picker over a small picker archive: rows and scrolling, menu
// placement, submenus, the flash and choice, the saved state and the input-source preference.
#include <string>
#include <vector>

#include "platform/settings.h"
#include "sim/event_protocol.h"
#include "sim/image_conversion_protocol.h"
#include "sim/png_writer.h"
#include "sim/simfw.h"
#include "ui/events/event_service.h"
#include "ui/events/responder.h"
#include "ui/resources/archive_images.h"
#include "ui/widgets/flag_picker.h"
#include "ui/widgets/table_view.h"
#include "unit/ui/archive_writer.h"
#include "unit/ui/ui_machine.h"

namespace {

constexpr uint32_t kArchiveId = 0x12345678;
constexpr int kRowW = 120, kRowH = 20;

std::vector<uint8_t> Png(uint32_t w, uint32_t h, uint32_t rgb) {
  std::vector<uint32_t> px(w * h, rgb);
  return EncodePngBgrx(px.data(), w, h, w);
}

std::vector<std::string> gLayouts;
VOID LayoutChanged(const EFIKeyboardLayout *layout, VOID *) {
  gLayouts.emplace_back(reinterpret_cast<const char *>(layout->data), layout->size);
}

UINT64 ExitLoop(RunLoop *, UINT64, UINT64) {
  RunLoopExit();
  return 0;
}

class FlagPickerTest : public UiMachine {
 protected:
  void SetUp() override {
    UiMachine::SetUp();
    gLayouts.clear();
    LWPixelBufferForgetDecoder();
    DUSetDoubleDensity(false);
    ASSERT_EQ(simfw::InstallImageConversion(), EFI_SUCCESS);
    ASSERT_EQ(DUScreenCreate(&screen_, DUColor(0, 0, 0, 0)), EFI_SUCCESS);
  }
  void TearDown() override {
    if (picker_) UIFlagPickerDestroy(picker_);
    DUScreenDestroy(screen_);
    ArchiveRelease(archive_);
    LWPixelBufferForgetDecoder();
    UiMachine::TearDown();
  }

  // Two main items ("0_flag" U.S., "1_flag" German) and `others` submenu items; the layouts are their names.
  void MakeArchive(int others, bool withId = true) {
    std::vector<ArchiveFixtureEntry> e;
    if (withId) {
      std::vector<uint8_t> id(4);
      PutLe32(id, 0, kArchiveId);
      e.push_back({"flag_picker_indetifier.int32", id});
    }
    for (const char *piece : {"lumomenu_divider_selection.png", "lumomenu_tick.png", "lumomenu_tick_sel.png",
                              "lumomenu_triangle_left.png", "lumomenu_triangle_left_sel.png", "lumomenu_triangle_up.png",
                              "lumomenu_triangle_down.png"})
      e.push_back({piece, Png(8, 8, 0x202020)});
    auto item = [&](int i, const std::string &menu, uint32_t rgb) {
      std::string state = std::to_string(i) + "_" + menu;
      e.push_back({state + "_menu_item.png", Png(kRowW, kRowH, rgb)});
      e.push_back({state + "_menu_item_sel.png", Png(kRowW, kRowH, rgb | 0x80)});
      e.push_back({state + "_button_0.png", Png(24 + i, 16, rgb)});
      e.push_back({state + "_button_2.png", Png(24 + i, 16, rgb | 0x40)});
      std::string layout = "layout " + state;
      e.push_back({state + ".uchr", std::vector<uint8_t>(layout.begin(), layout.end())});
    };
    item(0, "flag", 0x100000);
    item(1, "flag", 0x200000);
    for (int i = 0; i < others; i++) item(i, "flag_other", 0x000100 * (i + 1));
    if (others) {
      e.push_back({"flag_others_submenu_item.png", Png(kRowW, kRowH, 0x303030)});
      e.push_back({"flag_others_submenu_item_sel.png", Png(kRowW, kRowH, 0x3030B0)});
    }
    bytes_ = BuildArchive(e);
    ASSERT_EQ(ArchiveCreateWithData(bytes_.data(), bytes_.size(), &archive_), 0u);
  }
  void Create() {
    ASSERT_EQ(UIFlagPickerCreate(&picker_, screen_, archive_, LayoutChanged, nullptr), 0u);
    DUView *button = UIFlagPickerButton(picker_);
    ASSERT_NE(button, nullptr);
    ASSERT_EQ(DUViewSetOrigin(button, {900, 2}), EFI_SUCCESS);
    ASSERT_EQ(DUScreenAddView(screen_, button), EFI_SUCCESS);
  }
  void PutBoot(const std::u16string &name, const std::string &bytes) {
    simfw::PutVariableString(kOrvelBootVariableGuid, name, 7, bytes);
  }
  void PutArchiveId(uint32_t id) {
    std::vector<uint8_t> v(4);
    PutLe32(v, 0, id);
    simfw::PutVariable(kOrvelBootVariableGuid, u"flagarchiveID", 7, v);
  }
  BOOLEAN Pointer(UINT32 kind, UINT64 data, INT32 x, INT32 y) {
    InputEvent e = {{}, kind, data, 0, x, y};
    return DUScreenDispatchEvent(screen_, &e);
  }
  static void Drain() {
    RunLoopExecuteDeferredFunc(ExitLoop, 0, 0, "exit");
    RunLoopRun();
  }
  std::string Chosen() { return picker_->chosen ? picker_->chosen->state : ""; }

  DUScreen *screen_ = nullptr;
  Archive *archive_ = nullptr;
  std::vector<uint8_t> bytes_;
  UIFlagPicker *picker_ = nullptr;
};

TEST_F(FlagPickerTest, TableRowsSelectionAndScrollLimits) {
  std::vector<DUPixel> a(50 * 10, DUColor(0x11, 0, 0, 0)), b(50 * 10, DUColor(0x22, 0, 0, 0));
  const DUPixel *normal[5] = {a.data(), a.data(), a.data(), a.data(), a.data()};
  const DUPixel *selected[5] = {b.data(), b.data(), b.data(), b.data(), b.data()};
  DUSize sizes[5] = {{10, 50}, {10, 50}, {10, 50}, {10, 50}, {10, 50}};
  DUView *table = nullptr;
  ASSERT_EQ(UITableViewCreate(&table, DURectMake(0, 0, 60, 30), 5, normal, selected, sizes), 0u);
  EXPECT_EQ(UITableViewRecord(table)->contentHeight, 50);
  EXPECT_EQ(UITableViewSelectedRow(table), -1);
  ASSERT_EQ(UITableViewSetSelectedRow(table, 1), 0u);
  EXPECT_EQ(table->pixels[15 * 60 + 5].red, 0x22);
  EXPECT_EQ(table->pixels[15 * 60 + 55].red, 100);  // the grey selection beside the row's picture
  EXPECT_EQ(table->pixels[5 * 60 + 5].red, 0x11);
  for (INT32 asked : {-5, 7, 99}) {
    ASSERT_EQ(UITableViewSetScrollPosition(table, asked), 0u);
    EXPECT_EQ(UITableViewRecord(table)->scrollPosition, asked < 0 ? 0 : asked > 20 ? 20 : asked);
  }
  EXPECT_EQ(UITableViewRowAtPoint(table, {5, 29}), 4);
  EXPECT_EQ(UITableViewSelectedRow(nullptr), -1);
  EXPECT_NE(Console().find("tableView is NULL"), std::string::npos);
  DUViewDestroy(table);
}

TEST_F(FlagPickerTest, MenuOpensUnderTheButtonAndAChoiceLoadsItsLayout) {
  MakeArchive(3);
  Create();
  EXPECT_EQ(Chosen(), "0_flag");
  EXPECT_NE(Console().find("Impossible to find 'lumomenu_shadow_left.png' file"), std::string::npos);
  ASSERT_EQ(picker_->menu->itemCount, 4u);  // two sources, the divider, the submenu item
  EXPECT_TRUE(picker_->menu->items[2].divider);
  EXPECT_EQ(picker_->menu->items[3].submenu, picker_->otherMenu);

  // Pressing the flag opens the menu through a deferred call, kept 16 pixels in from the right edge.
  DUView *button = UIFlagPickerButton(picker_);
  EXPECT_TRUE(Pointer(kInputEventPointerButton, kInputButtonLeft | kInputActionDown, 905, 5));
  Pointer(kInputEventPointerButton, kInputButtonLeft | kInputActionUp, 905, 5);
  Drain();
  ASSERT_TRUE(LumoMenuIsOpen(picker_->menu));
  DURect t = picker_->menu->tableView->frame;
  EXPECT_EQ(t.x + t.width, 1024 - 16);
  EXPECT_EQ(t.y, 32);  // at least 32 from the top
  EXPECT_EQ(t.height, 4 * kRowH);

  // The divider selects nothing; the submenu row opens its menu to the left.
  Pointer(kInputEventPointerMoved, kInputPointerMove, t.x + 10, t.y + 2 * kRowH + 5);
  EXPECT_EQ(UITableViewSelectedRow(picker_->menu->tableView), -1);
  Pointer(kInputEventPointerMoved, kInputPointerMove, t.x + 10, t.y + 3 * kRowH + 5);
  Drain();
  ASSERT_TRUE(LumoMenuIsOpen(picker_->otherMenu));
  DURect sub = picker_->otherMenu->tableView->frame;
  EXPECT_EQ(sub.x + sub.width, t.x);
  EXPECT_EQ(sub.y, t.y + 3 * kRowH);
  // A press on the submenu row itself only keeps it open.
  Pointer(kInputEventPointerButton, kInputButtonLeft | kInputActionDown, t.x + 10, t.y + 3 * kRowH + 5);
  Drain();
  EXPECT_TRUE(LumoMenuIsOpen(picker_->menu));
  EXPECT_TRUE(gLayouts.empty());

  // Choosing German: the row flashes (four 66 ms frames), the layout arrives and the menus close.
  Pointer(kInputEventPointerMoved, kInputPointerMove, t.x + 10, t.y + kRowH + 5);
  Drain();
  EXPECT_FALSE(LumoMenuIsOpen(picker_->otherMenu));  // no longer the selected row's submenu
  uint64_t before = simfw::NowUs();
  Pointer(kInputEventPointerButton, kInputButtonLeft | kInputActionDown, t.x + 10, t.y + kRowH + 5);
  Drain();
  EXPECT_GE(simfw::NowUs() - before, 4 * 66 * 1000u);
  EXPECT_EQ(gLayouts, std::vector<std::string>{"layout 1_flag"});
  EXPECT_EQ(Chosen(), "1_flag");
  EXPECT_EQ(picker_->menu->chosenIndex, 1);
  EXPECT_FALSE(LumoMenuIsOpen(picker_->menu));
  EXPECT_EQ(button->frame.width, 25);  // the German flag's picture, right edge kept
  EXPECT_EQ(button->frame.x + button->frame.width, 900 + 24);
}

// A press beside the menu while the chosen row flashes: the firmware's notification only posts it, so the menu
// closes after the flash and its action, never under it.
TEST_F(FlagPickerTest, APressBesideTheMenuDuringTheFlashWaitsForIt) {
  ASSERT_EQ(simfw::InstallFirmwareEventProtocol(kOrvelEventProtocolRevision), EFI_SUCCESS);
  ASSERT_EQ(InstallEventService(simfw::FirmwareImageHandle()), EFI_SUCCESS);
  MakeArchive(2);
  Create();
  ASSERT_EQ(UIFlagPickerShowMenu(picker_), 0u);
  DURect t = picker_->menu->tableView->frame;
  Pointer(kInputEventPointerMoved, kInputPointerMove, t.x + 10, t.y + kRowH + 5);
  Pointer(kInputEventPointerButton, kInputButtonLeft | kInputActionDown, t.x + 10, t.y + kRowH + 5);
  for (uint64_t ms : {70, 140, 200})
    simfw::ScheduleAt(simfw::NowNs() + ms * 1'000'000, [] {
      simfw::SendFirmwareEvent({{}, kInputEventPointerButton, kInputButtonLeft | kInputActionDown, 0, 10, 700});
    });
  Drain();
  EXPECT_EQ(gLayouts, std::vector<std::string>{"layout 1_flag"});
  EXPECT_EQ(picker_->menu->chosenIndex, 1);
  EXPECT_FALSE(LumoMenuIsOpen(picker_->menu));
}

TEST_F(FlagPickerTest, SavedStateRestoresOnlyWithTheArchivesIdentifier) {
  MakeArchive(2);
  Create();
  EXPECT_EQ(UIFlagPickerRestoreState(picker_), 1u);
  EXPECT_NE(Console().find("No state found for flagpicker"), std::string::npos);
  PutBoot(u"flagstate", "1_flag_other");
  EXPECT_EQ(UIFlagPickerRestoreState(picker_), 1u);
  EXPECT_NE(Console().find("No state identifier found for flagpicker"), std::string::npos);

  PutArchiveId(kArchiveId + 1);
  EXPECT_EQ(UIFlagPickerRestoreState(picker_), 1u);
  EXPECT_EQ(Chosen(), "0_flag");
  EXPECT_TRUE(gLayouts.empty());
  EXPECT_NE(Console().find("!!! stateIdentifier is stale, (stateIdentifier != flagPicker->archiveIdentifier) !!!\n"),
            std::string::npos);
  EXPECT_NE(Console().find("!!! WILL NOT BE ABLE TO RESTORE FLAG PICKER STATE !!!\n"), std::string::npos);

  PutArchiveId(kArchiveId);
  EXPECT_EQ(UIFlagPickerRestoreState(picker_), 0u);  // found in the submenu
  EXPECT_EQ(Chosen(), "1_flag_other");
  EXPECT_EQ(gLayouts, std::vector<std::string>{"layout 1_flag_other"});
  EXPECT_EQ(picker_->otherMenu->chosenIndex, 1);
  EXPECT_EQ(picker_->menu->chosenIndex, -1);
}

TEST_F(FlagPickerTest, AnArchiveWithoutIdentifierNeverRestores) {
  MakeArchive(0, false);
  Create();
  EXPECT_NE(Console().find("Impossible to find valid flag picker indetifier"), std::string::npos);
  EXPECT_EQ(picker_->otherMenu, nullptr);
  EXPECT_EQ(picker_->menu->itemCount, 2u);  // no divider without the submenu
  PutBoot(u"flagstate", "1_flag");
  PutArchiveId(0);
  EXPECT_EQ(UIFlagPickerRestoreState(picker_), 1u);
  EXPECT_EQ(Chosen(), "0_flag");
}

TEST_F(FlagPickerTest, InputSourcePreferenceNumbers) {
  struct Row {
    const char *text;
    bool parses;
    INT32 number;
  } rows[] = {{"en:0", true, 0},       {"de:\t 3", true, 3},     {"x:-18", true, -18}, {"a:b:7", false, 0},
              {"no colon 3", false, 0}, {"fr:", false, 0},        {"ja: -31232x", true, -31232}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.text);
    INT32 number = 99;
    EXPECT_EQ(UIFlagPickerParseIAPref(row.text, strlen(row.text), &number), row.parses);
    if (row.parses) EXPECT_EQ(number, row.number);
  }
  EXPECT_EQ(UIFlagPickerInputSourceIndex(15), 0);
  EXPECT_EQ(UIFlagPickerInputSourceIndex(3), 29);
  EXPECT_EQ(UIFlagPickerInputSourceIndex(0), 66);  // the first of the two zeros
  EXPECT_EQ(UIFlagPickerInputSourceIndex(-790), 70);
  EXPECT_EQ(UIFlagPickerInputSourceIndex(5), -1);

  MakeArchive(30);
  Create();
  EXPECT_EQ(UIFlagPickerRestoreStateFromIAPref(picker_), 1u);
  EXPECT_NE(Console().find("No state found for IA Pref"), std::string::npos);
  for (const char *nothing : {"de 3", "de:5", "de:0"}) {  // no colon; not in the table; index 66 has no item
    PutBoot(u"prev-lang:kbd", nothing);
    EXPECT_EQ(UIFlagPickerRestoreStateFromIAPref(picker_), 1u) << nothing;
    EXPECT_EQ(Chosen(), "0_flag");
  }
  PutBoot(u"prev-lang:kbd", "de:3");
  EXPECT_EQ(UIFlagPickerRestoreStateFromIAPref(picker_), 0u);
  EXPECT_EQ(Chosen(), "29_flag_other");
  EXPECT_EQ(gLayouts, std::vector<std::string>{"layout 29_flag_other"});
}

TEST_F(FlagPickerTest, ButtonStatesAndMissingPieces) {
  MakeArchive(0);
  Create();
  EXPECT_EQ(UIFlagPickerSetButtonState(picker_, kFlagButtonRollOver), 1u);
  EXPECT_NE(Console().find("Unsupported state, 1 was the roll over state, which is not used anymore"), std::string::npos);
  EXPECT_EQ(UIFlagPickerSetButtonState(picker_, 7), 1u);
  EXPECT_NE(Console().find("Unknown flag button state"), std::string::npos);
  EXPECT_EQ(UIFlagPickerSetButtonState(picker_, kFlagButtonPressed), 0u);
  ASSERT_EQ(UIFlagPickerShowMenu(picker_), 0u);
  EXPECT_NE(Console().find("menu->resources->topLeftBuffer is NULL"), std::string::npos);
  EXPECT_EQ(LumoMenuItemAtIndex(picker_->menu, 9), nullptr);
  EXPECT_NE(Console().find("index(9) out of bounds"), std::string::npos);
  // A press beside the menu dismisses it.
  EXPECT_TRUE(Pointer(kInputEventPointerButton, kInputButtonLeft | kInputActionDown, 10, 700));
  EXPECT_FALSE(LumoMenuIsOpen(picker_->menu));
  EXPECT_EQ(UIFlagPickerDestroy(nullptr), 1u);
  EXPECT_NE(Console().find("flagPicker is NULL"), std::string::npos);
}

TEST_F(FlagPickerTest, ATallMenuScrollsFromItsBandsFasterFarBeyondThem) {
  LumoMenuResources resources = {};
  LumoMenu *menu = LumoMenuCreate("tall", &resources, nullptr, nullptr);
  std::vector<DUPixel> row(kRowW * kRowH, DUColor(0x50, 0x50, 0x50, 0));
  for (int i = 0; i < 40; i++) ASSERT_NE(LumoMenuAddItem(menu, row.data(), nullptr, {kRowH, kRowW}), nullptr);
  menu->screen = screen_;
  ASSERT_EQ(LumoMenuShowAtPoint(menu, {100, 0}, nullptr), 0u);
  DURect t = menu->tableView->frame;
  EXPECT_EQ(t.height, 768 - 64);  // the screen less 64, below the 800 limit
  EXPECT_EQ(t.y, 32);
  UITableView *table = UITableViewRecord(menu->tableView);
  // Inside the bottom band: 12 pixels a tick of 50 ms.
  lumoMenu_mouseMoved(menu, {t.x + 10, t.y + t.height - 5});
  EXPECT_EQ(table->selectedRow, -1);
  Advance((3 * 50 + 10) * 1000);
  EXPECT_EQ(table->scrollPosition, 36);
  // Far below the band's edge every tick adds 2 pixels to the speed.
  lumoMenu_mouseMoved(menu, {t.x + 10, t.y + t.height + 30});
  Advance((2 * 50) * 1000);
  EXPECT_EQ(table->scrollPosition, 36 + 14 + 16);
  // The up band now shows; outside the bands the timer stops and the row under the pointer is selected.
  lumoMenu_mouseMoved(menu, {t.x + 10, t.y + 100});
  INT32 at = table->scrollPosition;
  Advance((200) * 1000);
  EXPECT_EQ(table->scrollPosition, at);
  EXPECT_EQ(table->selectedRow, (100 + at) / kRowH);
  EXPECT_EQ(menu->scrollTimer, nullptr);
  LumoMenuDestroy(menu);
  EXPECT_EQ(screen_->responderCount, 0u);
}


// The menu's own pictures: the selected row lies on "lumomenu_base_selection.png" scaled to the row's size, and
// the band the pointer scrolls from shows its highlighted triangle until the pointer leaves it.
TEST_F(FlagPickerTest, TheMenuDrawsItsSelectionPictureAndTheScrollingBandsHighlightedTriangle) {
  LumoMenuResources resources = {};
  std::vector<DUPixel> base((kRowW / 2) * (kRowH / 2), DUColor(0x12, 0x34, 0x56, 0));
  std::vector<DUPixel> triangles[4];
  const UINT32 kinds[4] = {kLumoTriangleUp, kLumoTriangleUpSel, kLumoTriangleDown, kLumoTriangleDownSel};
  const UINT8 reds[4] = {0x61, 0x62, 0x71, 0x72};
  for (int i = 0; i < 4; i++) {
    triangles[i].assign(8 * 8, DUColor(reds[i], 0, 0, 0));
    resources.images[kinds[i]] = triangles[i].data();
    resources.sizes[kinds[i]] = {8, 8};
  }
  resources.images[kLumoBaseSelection] = base.data();
  resources.sizes[kLumoBaseSelection] = {kRowH / 2, kRowW / 2};
  // Rows opaque on their left half only: the selection shows through the right half.
  std::vector<DUPixel> row(kRowW * kRowH, DUColor(0x50, 0x50, 0x50, 0));
  for (int y = 0; y < kRowH; y++)
    for (int x = kRowW / 2; x < kRowW; x++) row[y * kRowW + x] = DUColor(0, 0, 0, 255);
  LumoMenu *menu = LumoMenuCreate("tall", &resources, nullptr, nullptr);
  for (int i = 0; i < 40; i++) ASSERT_NE(LumoMenuAddItem(menu, row.data(), nullptr, {kRowH, kRowW}), nullptr);
  menu->screen = screen_;
  ASSERT_EQ(LumoMenuShowAtPoint(menu, {100, 0}, nullptr), 0u);
  DUView *table = menu->tableView;
  DURect t = table->frame;
  auto at = [&](INT32 x, INT32 y) { return table->pixels[y * table->imageSize.width + x]; };
  auto near = [](UINT8 a, UINT8 b) { return a + 1 >= b && b + 1 >= a; };
  const INT32 upY = kLumoBandHeight / 2, downY = t.height - kLumoBandHeight / 2, cx = t.width / 2;

  lumoMenu_mouseMoved(menu, {t.x + 10, t.y + 100});
  ASSERT_EQ(UITableViewSelectedRow(table), 5);
  DUPixel selection = at(kRowW - 5, 5 * kRowH + kRowH / 2);
  EXPECT_TRUE(near(selection.red, 0x12) && near(selection.green, 0x34) && near(selection.blue, 0x56))
      << int(selection.red) << " " << int(selection.green) << " " << int(selection.blue);
  EXPECT_EQ(at(5, 5 * kRowH + kRowH / 2).red, 0x50);
  EXPECT_EQ(at(kRowW - 5, 4 * kRowH + kRowH / 2).red, 0xF4);  // an unselected row shows the menu's background
  EXPECT_EQ(at(cx, downY).red, 0x71);

  struct Step {
    DUPoint pointer;
    UINT64 advanceUs;
    UINT8 up, down;  // 0: that band does not show
  } steps[] = {
      {{t.x + 10, t.y + t.height - 5}, 0, 0, 0x72},       // into the bottom band: highlighted at once
      {{t.x + 10, t.y + t.height - 5}, 120'000, 0x61, 0x72},  // scrolled: the top band shows, plain
      {{t.x + 10, t.y + 100}, 0, 0x61, 0x71},             // out of the bands: both plain
      {{t.x + 10, t.y + 5}, 0, 0x62, 0x71},               // into the top band
      {{t.x - 40, t.y + 5}, 0, 0x61, 0x71},               // beside the menu
  };
  for (const Step &step : steps) {
    SCOPED_TRACE(testing::Message() << step.pointer.x << "," << step.pointer.y);
    lumoMenu_mouseMoved(menu, step.pointer);
    if (step.advanceUs) Advance(step.advanceUs);
    if (step.up) EXPECT_EQ(at(cx, upY).red, step.up);
    EXPECT_EQ(at(cx, downY).red, step.down);
  }
  LumoMenuDestroy(menu);
}
}  // namespace
