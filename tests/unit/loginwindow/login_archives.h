// The login window's archives as small fixtures, for the unit tests and the stress target: plain coloured
// pictures under the names the window draws, the input-source picker's archive with two layouts, and the
// battery pictures; placed in a boot volume's built-in archive directory.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sim/png_writer.h"
#include "unit/ui/archive_writer.h"
#include "unit/ui/tiny_layout.h"

inline std::vector<uint8_t> SolidPng(int width, int height, uint32_t rgb) {
  std::vector<uint32_t> pixels(static_cast<size_t>(width) * height, rgb);
  return EncodePngBgrx(pixels.data(), width, height, width);
}

// Solid pictures for every name the window draws; sizes only matter for the layout.
inline std::vector<ArchiveFixtureEntry> LoginArchivePictures() {
  struct Picture {
    const char *name;
    int width, height;
    uint32_t rgb;
  };
  static const Picture kPictures[] = {
      {"loginui_shutdown_up.png", 30, 20, 0x800000},       {"loginui_shutdown_down.png", 30, 20, 0x400000},
      {"loginui_restart_up.png", 30, 20, 0x008000},        {"loginui_restart_down.png", 30, 20, 0x004000},
      {"loginui_password_hint_up.png", 16, 16, 0x000080},  {"loginui_password_hint_down.png", 16, 16, 0x000040},
      {"loginui_goButton.png", 20, 20, 0x808000},          {"loginui_goButtonPressed.png", 20, 20, 0x404000},
      {"loginui_goBackButton.png", 20, 20, 0x800080},      {"loginui_goBackButtonPressed.png", 20, 20, 0x400040},
      {"loginui_name_field.png", 200, 30, 0x202020},       {"loginui_name_field_focus.png", 200, 30, 0x303030},
      {"loginui_password_field.png", 200, 30, 0x202020},   {"loginui_password_field_focus.png", 200, 30, 0x303030},
      {"loginui_masterpassword_field.png", 200, 30, 0x202040},
      {"loginui_masterpassword_field_focus.png", 200, 30, 0x303060},
      {"loginui_recovery_field.png", 400, 40, 0x204020},   {"loginui_recovery_field_focus.png", 400, 40, 0x306030},
      {"loginui_passdot.png", 6, 6, 0xFFFFFF},             {"loginui_text_selection_color.png", 4, 17, 0x3060C0},
      {"loginui_password_capslock.png", 10, 10, 0xC0C0C0}, {"loginui_popover_top.png", 380, 10, 0xE0E0E0},
      {"loginui_popover_tile.png", 380, 4, 0xE0E0E0},      {"loginui_popover_bottom.png", 380, 10, 0xE0E0E0},
      {"loginui_popover_uparrow.png", 20, 10, 0xE0E0E0},   {"loginui_popmsg_passhint_title.png", 300, 20, 0x101010},
      {"loginui_hint_divider_line.png", 300, 2, 0x808080}, {"loginui_popmsg_if_you_forgot_title.png", 300, 20, 0x101010},
      {"loginui_popmsg_reset_with_master_up.png", 200, 20, 0x602020},
      {"loginui_popmsg_reset_with_master_down.png", 200, 20, 0x301010},
      {"loginui_popmsg_reset_with_recovery_up.png", 200, 20, 0x206020},
      {"loginui_popmsg_reset_with_recovery_down.png", 200, 20, 0x103010},
      {"loginui_recovery_popmsg_title.png", 300, 20, 0x101010},
      {"loginui_popmsg_guest_info_msg.png", 300, 40, 0x101010},
      {"loginui_popmsg_guest_info_button_up.png", 100, 20, 0x2020A0},
      {"loginui_popmsg_guest_info_button_down.png", 100, 20, 0x101050},
      {"loginui_bootprogressbar.png", 200, 10, 0xFFFFFF},
  };
  std::vector<ArchiveFixtureEntry> entries;
  for (const Picture &p : kPictures) {
    std::vector<uint32_t> pixels(static_cast<size_t>(p.width) * p.height, p.rgb);
    entries.push_back({p.name, EncodePngBgrx(pixels.data(), p.width, p.height, p.width)});
  }
  entries.push_back({"loginui_keyboard_layout.uchr", tiny_layout::Build()});
  return entries;
}

// The picker's archive: its identifier and two states, each with a menu item, a button picture and a layout.
inline std::vector<ArchiveFixtureEntry> FlagPickerArchive() {
  std::vector<ArchiveFixtureEntry> e;
  std::vector<uint8_t> id(4);
  PutLe32(id, 0, 7);
  e.push_back({"flag_picker_indetifier.int32", id});
  for (int i = 0; i < 2; i++) {
    std::string state = std::to_string(i) + "_flag";
    e.push_back({state + "_menu_item.png", SolidPng(100, 20, 0x101010 * (i + 1))});
    e.push_back({state + "_button_0.png", SolidPng(24, 16, 0x202020 * (i + 1))});
    e.push_back({state + ".uchr", tiny_layout::Build()});
  }
  return e;
}

inline void PlaceLoginArchive(const std::string &root, const std::string &name,
                              const std::vector<ArchiveFixtureEntry> &entries) {
  std::filesystem::path path = std::filesystem::path(root) / "usr/standalone/i386/EfiLoginUI" / name;
  std::filesystem::create_directories(path.parent_path());
  std::vector<uint8_t> bytes = BuildArchive(entries);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), bytes.size());
}
