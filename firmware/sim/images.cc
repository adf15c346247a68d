// Images. The host build has no PE loader: an image is a host entry function found through a registry of
// file paths and buffer signatures. StartImage runs the entry and Exit, from any call depth, returns control
// to the StartImage that started it.
#include <setjmp.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <unordered_map>

#include "efi/firmware_volume.h"
#include "efi/load_file.h"
#include "efi/simple_file_system.h"
#include "sim/firmware_state.h"

namespace simfw {
namespace {

// 512 MiB, applied to source buffers, file reads and load-file sizes.
constexpr size_t kMaxImageBytes = 512u << 20;

struct ImageRec {
  EFI_HANDLE handle = nullptr;
  ImageEntry entry = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL loaded = {};
  std::vector<uint8_t> file_path;    // what loaded.FilePath points to
  std::vector<uint8_t> device_path;  // the loaded-image device path
  uint64_t pages = 0;
  void *options = nullptr;           // load options set by the harness (pool)
  bool started = false;
  bool exited = false;
  bool deferred = false;             // the platform's policy refuses to start it
  jmp_buf jump;
  EFI_STATUS exit_status = EFI_SUCCESS;
  UINTN exit_size = 0;
  CHAR16 *exit_data = nullptr;
};

struct ImageState {
  std::unordered_map<EFI_HANDLE, std::unique_ptr<ImageRec>> images;
  std::vector<ImageRec *> running;  // innermost last
  std::vector<std::pair<std::u16string, ImageEntry>> by_path;
  std::vector<std::pair<std::string, ImageEntry>> by_signature;
  std::vector<ImageEntry> deferred;
  EFI_HANDLE firmware = nullptr;
  bool last_ended_by_exit = false;
};

ImageState gImg;

ImageRec *Rec(EFI_HANDLE handle) {
  auto it = gImg.images.find(handle);
  return it == gImg.images.end() ? nullptr : it->second.get();
}

// Brings a path to one spelling for comparison: "/EFI//Boot/A.efi" becomes "efi\boot\a.efi". Only
// ASCII letters are folded; other characters compare exactly.
std::u16string NormalizePath(const std::u16string &path) {
  std::u16string out;
  for (char16_t c : path) {
    if (c == u'/') c = u'\\';
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    if (c == u'\\' && !out.empty() && out.back() == u'\\') continue;
    out += c;
  }
  // Runs of separators are already collapsed, so at most one can be left at the front.
  if (!out.empty() && out.front() == u'\\') out.erase(0, 1);
  return out;
}

ImageEntry EntryForPath(const std::u16string &path) {
  std::u16string wanted = NormalizePath(path);
  // Without this an empty path, or one of separators alone, would match an entry registered under
  // such a path.
  if (wanted.empty()) return nullptr;
  for (auto &[registered, entry] : gImg.by_path)
    if (NormalizePath(registered) == wanted) return entry;
  return nullptr;
}

// Matches a signature against the start of the file. If "AB" is registered before "ABCD", a file
// starting with "ABCD" gets the entry for "AB".
ImageEntry EntryForBytes(const std::vector<uint8_t> &bytes) {
  for (auto &[signature, entry] : gImg.by_signature)
    if (!signature.empty() && bytes.size() >= signature.size() && memcmp(bytes.data(), signature.data(), signature.size()) == 0)
      return entry;
  return nullptr;
}

std::vector<uint8_t> CopyPath(const EFI_DEVICE_PATH_PROTOCOL *path) {
  // A size of 0 gives an empty vector, which NewImage takes to mean that there is no path.
  size_t size = internal::DevicePathSize(path);
  const uint8_t *bytes = reinterpret_cast<const uint8_t *>(path);
  return size ? std::vector<uint8_t>(bytes, bytes + size) : std::vector<uint8_t>();
}

// Reads a whole file through the device's file system. EFI_NOT_FOUND when it cannot be opened.
EFI_STATUS ReadFromFileSystem(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *fs, const std::u16string &path, std::vector<uint8_t> *bytes) {
  EFI_FILE_PROTOCOL *root = nullptr, *file = nullptr;
  if (fs->OpenVolume(fs, &root) != EFI_SUCCESS || !root) return EFI_NOT_FOUND;
  EFI_STATUS status = root->Open(root, &file, path.c_str(), EFI_FILE_MODE_READ, 0);
  // The file has its own handle, so the root can be closed before the status is looked at, which
  // covers both outcomes.
  root->Close(root);
  if (status != EFI_SUCCESS || !file) return EFI_NOT_FOUND;
  std::vector<uint8_t> chunk(1u << 20);
  for (;;) {
    // Read replaces size with the count delivered, so it is reset on each pass. Size 0 with
    // success is end of file: 2.5 MiB read in full chunks takes passes of 1, 1 and 0.5 MiB, then
    // one of 0.
    UINTN size = chunk.size();
    status = file->Read(file, &size, chunk.data());
    if (status != EFI_SUCCESS || size == 0 || bytes->size() + size > kMaxImageBytes) break;
    bytes->insert(bytes->end(), chunk.begin(), chunk.begin() + size);
  }
  // Every way out of the loop comes through here, so the handle is closed after a read error too.
  file->Close(file);
  return status == EFI_SUCCESS ? EFI_SUCCESS : EFI_LOAD_ERROR;
}

EFI_STATUS ReadFromLoadFile(EFI_LOAD_FILE_PROTOCOL *load_file, EFI_DEVICE_PATH_PROTOCOL *remaining, BOOLEAN boot_policy,
                            std::vector<uint8_t> *bytes) {
  UINTN size = 0;
  // Asks for the size with no buffer, so EFI_BUFFER_TOO_SMALL is the expected answer. Success
  // without a buffer has delivered nothing and becomes a load error; other failures are passed on.
  EFI_STATUS status = load_file->LoadFile(load_file, remaining, boot_policy, &size, nullptr);
  if (status != EFI_BUFFER_TOO_SMALL) return status == EFI_SUCCESS ? EFI_LOAD_ERROR : status;
  if (size > kMaxImageBytes) return EFI_LOAD_ERROR;
  bytes->resize(size);
  status = load_file->LoadFile(load_file, remaining, boot_policy, &size, bytes->data());
  if (status != EFI_SUCCESS) return status;
  // The second call may report fewer bytes than the first. The minimum keeps a larger report from
  // growing the vector with zeros that were not loaded.
  bytes->resize(std::min<size_t>(size, bytes->size()));
  return EFI_SUCCESS;
}

// The protocols go first, while the memory they point to still exists, and the erase comes last
// because it destroys the record. The rec pointer is dangling once this returns.
void FreeImage(ImageRec *rec) {
  internal::UninstallInternal(rec->handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &rec->loaded);
  if (!rec->device_path.empty())
    internal::UninstallInternal(rec->handle, &EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID, rec->device_path.data());
  if (rec->pages) internal::FreeRange(reinterpret_cast<uint64_t>(rec->loaded.ImageBase), rec->pages);
  if (rec->options) internal::PoolFree(rec->options);
  gImg.images.erase(rec->handle);
}

EFI_STATUS NewImage(EFI_HANDLE parent, ImageEntry entry, EFI_HANDLE device, const EFI_DEVICE_PATH_PROTOCOL *file_path,
                    const EFI_DEVICE_PATH_PROTOCOL *full_path, const std::vector<uint8_t> &bytes, EFI_HANDLE *out) {
  // The record is owned here until it moves into the map. Page allocation is the one failure
  // handled, and it comes before the installs, so returning early leaves nothing to undo.
  auto rec = std::make_unique<ImageRec>();
  rec->entry = entry;
  rec->file_path = CopyPath(file_path);
  rec->device_path = CopyPath(full_path);
  // Rounds up to whole pages: 4097 bytes take 2. An image without bytes still gets one page, so
  // ImageBase refers to real memory.
  rec->pages = EFI_SIZE_TO_PAGES(bytes.empty() ? 1 : bytes.size());
  uint64_t base = 0;
  if (internal::AllocatePagesInternal(AllocateAnyPages, EfiLoaderCode, rec->pages, &base) != EFI_SUCCESS) return EFI_OUT_OF_RESOURCES;
  // The bytes are placed as they were read, without relocation. What runs is the host function in
  // entry, not this copy.
  if (!bytes.empty()) memcpy(reinterpret_cast<void *>(base), bytes.data(), bytes.size());
  EFI_LOADED_IMAGE_PROTOCOL &loaded = rec->loaded;
  loaded.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  loaded.ParentHandle = parent;
  loaded.SystemTable = SystemTable();
  loaded.DeviceHandle = device;
  // Points into the record's own vector, which must not be resized while the image exists.
  loaded.FilePath = rec->file_path.empty() ? nullptr : reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(rec->file_path.data());
  loaded.ImageBase = reinterpret_cast<void *>(base);
  loaded.ImageSize = bytes.empty() ? EFI_PAGE_SIZE : bytes.size();
  loaded.ImageCodeType = EfiLoaderCode;
  loaded.ImageDataType = EfiLoaderData;
  EFI_HANDLE handle = nullptr;
  // The null handle makes this install create a new one; the device path is then added to that
  // same handle.
  internal::InstallInternal(&handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &rec->loaded);
  if (!rec->device_path.empty())
    internal::InstallInternal(&handle, &EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID, rec->device_path.data());
  rec->handle = handle;
  // Moving the unique_ptr leaves the ImageRec at its address, so the pointers just installed stay
  // good.
  gImg.images[handle] = std::move(rec);
  *out = handle;
  return EFI_SUCCESS;
}

// A firmware-file node names the file in the volume; the volume's own ReadFile delivers it, as in firmware.
EFI_STATUS ReadFromFirmwareVolume(EFI_FIRMWARE_VOLUME_PROTOCOL *volume, const EFI_DEVICE_PATH_PROTOCOL *node,
                                  std::vector<uint8_t> *bytes) {
  // The length test guarantees that the GUID copied below, which follows the node header, lies
  // inside the node.
  if (!volume || node->Type != MEDIA_DEVICE_PATH || node->SubType != MEDIA_PIWG_FW_FILE_DP ||
      DevicePathNodeLength(node) < sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH))
    return EFI_NOT_FOUND;
  EFI_GUID name;
  // Copied out because a device path node need not be aligned for an EFI_GUID.
  memcpy(&name, reinterpret_cast<const uint8_t *>(node) + sizeof(EFI_DEVICE_PATH_PROTOCOL), sizeof(name));
  VOID *buffer = nullptr;
  UINTN size = 0;
  EFI_FV_FILETYPE type = 0;
  EFI_FV_FILE_ATTRIBUTES attributes = 0;
  UINT32 authentication = 0;
  // A null buffer asks ReadFile to allocate the space from pool, hence the FreePool once the bytes
  // are copied.
  EFI_STATUS status = volume->ReadFile(volume, &name, &buffer, &size, &type, &attributes, &authentication);
  if (status != EFI_SUCCESS) return EFI_NOT_FOUND;
  const uint8_t *data = static_cast<const uint8_t *>(buffer);
  bytes->assign(data, data + size);
  BootServices()->FreePool(buffer);
  return EFI_SUCCESS;
}

EFI_STATUS LoadImageImpl(BOOLEAN boot_policy, EFI_HANDLE parent, EFI_DEVICE_PATH_PROTOCOL *path, VOID *source, UINTN source_size,
                         EFI_HANDLE *image) {
  if (!image || !Rec(parent)) return EFI_INVALID_PARAMETER;
  if (!path && !source) return EFI_NOT_FOUND;
  if (path && !internal::DevicePathSize(path)) return EFI_INVALID_PARAMETER;
  EFI_HANDLE device = nullptr;
  EFI_DEVICE_PATH_PROTOCOL *remaining = path;
  std::vector<uint8_t> bytes;
  ImageEntry entry = nullptr;
  if (source) {
    if (source_size == 0 || source_size > kMaxImageBytes) return EFI_LOAD_ERROR;
    bytes.assign(static_cast<uint8_t *>(source), static_cast<uint8_t *>(source) + source_size);
    if (path) {
      EFI_DEVICE_PATH_PROTOCOL *rest = path;
      if (internal::LocateDevicePathInternal(&EFI_DEVICE_PATH_PROTOCOL_GUID, &rest, &device) == EFI_SUCCESS) remaining = rest;
    }
  } else {
    EFI_DEVICE_PATH_PROTOCOL *rest = path;
    if (internal::LocateDevicePathInternal(&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &rest, &device) == EFI_SUCCESS) {
      remaining = rest;
      std::u16string file = internal::FilePathText(remaining);
      if (file.empty()) return EFI_NOT_FOUND;
      auto *fs = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(internal::FindProtocol(device, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID));
      EFI_STATUS status = ReadFromFileSystem(fs, file, &bytes);
      if (status != EFI_SUCCESS) return status;
    } else if (rest = path, internal::LocateDevicePathInternal(&EFI_LOAD_FILE_PROTOCOL_GUID, &rest, &device) == EFI_SUCCESS) {
      remaining = rest;
      auto *load_file = static_cast<EFI_LOAD_FILE_PROTOCOL *>(internal::FindProtocol(device, EFI_LOAD_FILE_PROTOCOL_GUID));
      EFI_STATUS status = ReadFromLoadFile(load_file, remaining, boot_policy, &bytes);
      if (status != EFI_SUCCESS) return status;
    } else if (rest = path, internal::LocateDevicePathInternal(&EFI_FIRMWARE_VOLUME_PROTOCOL_GUID, &rest, &device) == EFI_SUCCESS) {
      remaining = rest;
      auto *volume = static_cast<EFI_FIRMWARE_VOLUME_PROTOCOL *>(internal::FindProtocol(device, EFI_FIRMWARE_VOLUME_PROTOCOL_GUID));
      EFI_STATUS status = ReadFromFirmwareVolume(volume, remaining, &bytes);
      if (status != EFI_SUCCESS) return status;
    } else {
      // Not on any device: only a registered path (a firmware built-in) can be found.
      device = nullptr;
      rest = path;
      if (internal::LocateDevicePathInternal(&EFI_DEVICE_PATH_PROTOCOL_GUID, &rest, &device) == EFI_SUCCESS) remaining = rest;
    }
    entry = EntryForPath(internal::FilePathText(remaining));
  }
  if (!entry) entry = EntryForBytes(bytes);
  if (!entry) return bytes.empty() ? EFI_NOT_FOUND : EFI_LOAD_ERROR;
  EFI_STATUS status = NewImage(parent, entry, device, remaining, path, bytes, image);
  if (status != EFI_SUCCESS || std::find(gImg.deferred.begin(), gImg.deferred.end(), entry) == gImg.deferred.end())
    return status;
  // As a failed signature check under a deferring policy: the image is loaded, its start refused.
  Rec(*image)->deferred = true;
  return EFI_SECURITY_VIOLATION;
}

EFI_STATUS EFIAPI LoadImage(BOOLEAN boot_policy, EFI_HANDLE parent, EFI_DEVICE_PATH_PROTOCOL *path, VOID *source,
                            UINTN source_size, EFI_HANDLE *image) {
  if (internal::BootServicesGone("LoadImage")) return EFI_UNSUPPORTED;
  std::string detail = path ? internal::DevicePathSummary(path) : "";
  EFI_STATUS status = LoadImageImpl(boot_policy, parent, path, source, source_size, image);
  const bool handed_out = status == EFI_SUCCESS || status == EFI_SECURITY_VIOLATION;
  internal::Log("LoadImage", {boot_policy, reinterpret_cast<uint64_t>(parent), reinterpret_cast<uint64_t>(source), source_size,
                              handed_out ? reinterpret_cast<uint64_t>(*image) : 0},
                status, detail);
  return status;
}

EFI_STATUS EFIAPI StartImage(EFI_HANDLE image, UINTN *exit_size, CHAR16 **exit_data) {
  if (internal::BootServicesGone("StartImage")) return EFI_UNSUPPORTED;
  ImageRec *rec = Rec(image);
  if (!rec || rec->started || !rec->entry) {
    internal::Log("StartImage", {reinterpret_cast<uint64_t>(image)}, EFI_INVALID_PARAMETER);
    return EFI_INVALID_PARAMETER;
  }
  if (rec->deferred) {
    internal::Log("StartImage", {reinterpret_cast<uint64_t>(image)}, EFI_SECURITY_VIOLATION, "refused by policy");
    return EFI_SECURITY_VIOLATION;  // it stays loaded until UnloadImage
  }
  internal::Log("StartImage", {reinterpret_cast<uint64_t>(image)}, EFI_SUCCESS, "start");
  rec->started = true;
  gImg.running.push_back(rec);
  if (setjmp(rec->jump) == 0) {
    rec->exit_status = rec->entry(rec->handle, SystemTable());
    rec->exited = false;
  }
  // Here after a return or after Exit; images this one started and did not finish are gone with its frames.
  while (!gImg.running.empty() && gImg.running.back() != rec) gImg.running.pop_back();
  if (!gImg.running.empty()) gImg.running.pop_back();
  EFI_STATUS status = rec->exit_status;
  gImg.last_ended_by_exit = rec->exited;
  if (exit_size) *exit_size = rec->exit_data ? rec->exit_size : 0;
  if (exit_data) *exit_data = rec->exit_data;
  else if (rec->exit_data) internal::PoolFree(rec->exit_data);
  rec->exit_data = nullptr;
  internal::Log("StartImage", {reinterpret_cast<uint64_t>(image)}, status, rec->exited ? "exit" : "return");
  // An application is unloaded once it has finished.
  FreeImage(rec);
  return status;
}

EFI_STATUS EFIAPI Exit(EFI_HANDLE image, EFI_STATUS exit_status, UINTN exit_size, CHAR16 *exit_data) {
  if (internal::BootServicesGone("Exit")) return EFI_UNSUPPORTED;
  ImageRec *rec = Rec(image);
  EFI_STATUS status = EFI_SUCCESS;
  // The firmware's record counts as started but has no StartImage frame to jump to.
  if (!rec || rec->handle == gImg.firmware) {
    status = EFI_INVALID_PARAMETER;
  } else if (!rec->started) {
    FreeImage(rec);  // loaded, never started: Exit unloads it
  } else if (gImg.running.empty() || gImg.running.back() != rec) {
    status = EFI_INVALID_PARAMETER;
  }
  internal::Log("Exit", {reinterpret_cast<uint64_t>(image), exit_status, exit_size}, status);
  if (status != EFI_SUCCESS || !rec || !rec->started) return status;
  rec->exit_status = exit_status;
  rec->exited = true;
  // Cleared first, so if the pool copy below fails the starter sees no data and size 0.
  rec->exit_size = 0;
  rec->exit_data = nullptr;
  if (exit_size && exit_data) {
    // Exit data is pool memory that passes to the starter. Anything else is copied into pool, so the
    // starter can still free it, and reported.
    if (internal::IsPoolBlock(exit_data, exit_size)) {
      rec->exit_data = exit_data;
      rec->exit_size = exit_size;
    } else {
      ReportFirmwareError("Exit data not allocated from pool");
      void *copy = nullptr;
      if (internal::PoolAllocate(EfiBootServicesData, exit_size, &copy) == EFI_SUCCESS) {
        memcpy(copy, exit_data, exit_size);
        rec->exit_data = static_cast<CHAR16 *>(copy);
        rec->exit_size = exit_size;
      }
    }
  }
  // The check that rec is innermost makes this jump valid, since its StartImage frame is then
  // still live. If A started B, Exit on A is refused until B has ended.
  longjmp(rec->jump, 1);
}

EFI_STATUS EFIAPI UnloadImage(EFI_HANDLE image) {
  if (internal::BootServicesGone("UnloadImage")) return EFI_UNSUPPORTED;
  ImageRec *rec = Rec(image);
  EFI_STATUS status = EFI_SUCCESS;
  if (!rec || rec->handle == gImg.firmware) {
    status = EFI_INVALID_PARAMETER;
  } else if (!rec->started) {
    FreeImage(rec);
  } else {
    // Still running: only an image with an unload routine agrees to go.
    status = rec->loaded.Unload ? rec->loaded.Unload(image) : EFI_UNSUPPORTED;
    if (status == EFI_SUCCESS && Rec(image)) FreeImage(rec);
  }
  internal::Log("UnloadImage", {reinterpret_cast<uint64_t>(image)}, status);
  return status;
}

}  // namespace

void RegisterImage(const std::u16string &file_path, ImageEntry entry) { gImg.by_path.push_back({file_path, entry}); }
void RegisterImageSignature(const std::string &signature, ImageEntry entry) { gImg.by_signature.push_back({signature, entry}); }
void DeferImageStart(ImageEntry entry) { gImg.deferred.push_back(entry); }

// Builds a full device path from the device's nodes without their end node, one file node and a
// new end node. It then goes through the boot-services table, with the firmware image as parent.
EFI_STATUS LoadImage(EFI_HANDLE device, const std::u16string &file_path, EFI_HANDLE *image) {
  std::vector<uint8_t> path;
  if (device) {
    auto *device_path = static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(internal::FindProtocol(device, EFI_DEVICE_PATH_PROTOCOL_GUID));
    if (!device_path) return EFI_INVALID_PARAMETER;
    size_t bytes = internal::DevicePathInstanceBytes(device_path);
    // SIZE_MAX is the answer for a device path whose length cannot be used.
    if (bytes == SIZE_MAX) return EFI_INVALID_PARAMETER;
    path.assign(reinterpret_cast<const uint8_t *>(device_path), reinterpret_cast<const uint8_t *>(device_path) + bytes);
  }
  std::vector<uint8_t> node = internal::FilePathNode(file_path), end = internal::EndNode();
  path.insert(path.end(), node.begin(), node.end());
  path.insert(path.end(), end.begin(), end.end());
  return BootServices()->LoadImage(false, FirmwareImageHandle(), reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(path.data()), nullptr, 0, image);
}

// Makes a startable image straight from an entry function. Nothing is read or looked up in the
// registries, and the empty byte vector gives it a single page.
EFI_STATUS CreateImage(ImageEntry entry, EFI_HANDLE *image, EFI_HANDLE device, const std::u16string &file_path) {
  if (!entry || !image) return EFI_INVALID_PARAMETER;
  std::vector<uint8_t> file, full;
  if (!file_path.empty()) {
    std::vector<uint8_t> node = internal::FilePathNode(file_path), end = internal::EndNode();
    file = node;
    file.insert(file.end(), end.begin(), end.end());
    if (device) {
      auto *device_path = static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(internal::FindProtocol(device, EFI_DEVICE_PATH_PROTOCOL_GUID));
      size_t bytes = device_path ? internal::DevicePathInstanceBytes(device_path) : SIZE_MAX;
      // A device without a usable path is tolerated here, unlike in LoadImage: the full path is
      // then just the file node and its end.
      if (bytes != SIZE_MAX) full.assign(reinterpret_cast<const uint8_t *>(device_path), reinterpret_cast<const uint8_t *>(device_path) + bytes);
    }
    full.insert(full.end(), file.begin(), file.end());
  }
  return NewImage(FirmwareImageHandle(), entry, device,
                  file.empty() ? nullptr : reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(file.data()),
                  full.empty() ? nullptr : reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(full.data()), {}, image);
}

// Old options are released and the fields cleared first, so size 0 or a failed allocation leaves
// the image with none. data must not point into the current options, which are freed before the
// copy.
void SetLoadOptionsBytes(EFI_HANDLE image, const void *data, size_t size) {
  ImageRec *rec = Rec(image);
  if (!rec) return;
  if (rec->options) internal::PoolFree(rec->options);
  rec->options = nullptr;
  rec->loaded.LoadOptions = nullptr;
  rec->loaded.LoadOptionsSize = 0;
  if (!size) return;
  if (internal::PoolAllocate(EfiBootServicesData, size, &rec->options) != EFI_SUCCESS) return;
  memcpy(rec->options, data, size);
  rec->loaded.LoadOptions = rec->options;
  rec->loaded.LoadOptionsSize = static_cast<UINT32>(size);
}

void SetLoadOptions(EFI_HANDLE image, const std::u16string &options) {
  // The terminator is included and the size is in bytes: "quiet" gives (5 + 1) * 2 = 12.
  SetLoadOptionsBytes(image, options.c_str(), (options.size() + 1) * sizeof(char16_t));
}

// Points into the record, so it is valid until the image is freed.
EFI_LOADED_IMAGE_PROTOCOL *LoadedImage(EFI_HANDLE image) {
  ImageRec *rec = Rec(image);
  return rec ? &rec->loaded : nullptr;
}

namespace internal {

void ImagesReset() {
  gImg.images.clear();
  gImg.running.clear();
  gImg.by_path.clear();
  gImg.by_signature.clear();
  gImg.deferred.clear();
  gImg.firmware = nullptr;
  gImg.last_ended_by_exit = false;
}

void FillImageServices(EFI_BOOT_SERVICES *bs) {
  // LoadImage is overloaded in this namespace; the type of the table's field selects the EFIAPI
  // one.
  bs->LoadImage = LoadImage;
  bs->StartImage = StartImage;
  bs->Exit = Exit;
  bs->UnloadImage = UnloadImage;
}

bool IsImageHandle(EFI_HANDLE handle) { return Rec(handle) != nullptr; }

bool ImageStartable(EFI_HANDLE handle) {
  ImageRec *rec = Rec(handle);
  return rec && !rec->started && rec->entry;
}

// Empties the running stack without unwinding any frame. The records stay in the map, and Exit
// then refuses these images because none is innermost.
void ImagesAbandon() {
  for (ImageRec *rec : gImg.running) rec->exited = true;
  gImg.running.clear();
}

// Each StartImage writes this as it finishes, so after nested starts it describes the outermost
// one to have ended.
bool LastStartEndedByExit() { return gImg.last_ended_by_exit; }

// Gives the firmware a record so it can be a parent. Being started with no entry it cannot be
// started, and gImg.firmware lets Exit and UnloadImage refuse it.
EFI_HANDLE CreateFirmwareImage() {
  auto rec = std::make_unique<ImageRec>();
  rec->started = true;
  rec->loaded.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  rec->loaded.SystemTable = SystemTable();
  rec->loaded.ImageCodeType = EfiBootServicesCode;
  rec->loaded.ImageDataType = EfiBootServicesData;
  EFI_HANDLE handle = nullptr;
  InstallInternal(&handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &rec->loaded);
  rec->handle = handle;
  gImg.firmware = handle;
  gImg.images[handle] = std::move(rec);
  return handle;
}

}  // namespace internal
}  // namespace simfw
