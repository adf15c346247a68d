// The file protocol over a host directory tree.
#include "sim/host_directory_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "sim/block_device.h"
#include "sim/simfw.h"

// The file records are named in the header (the volume keeps the open ones), so they live outside the
// anonymous namespace.
struct HostFileInstance {
  // Must stay the first member: Owner() casts the protocol pointer that callers hold straight back
  // to this structure.
  EFI_FILE_PROTOCOL Protocol;
  HostFile *Owner;
};

// One open handle. NewHandle creates it and the volume lists it in Handles; FileClose or the
// volume's destructor frees it. Two handles on the same host file have separate positions and
// descriptors.
struct HostFile {
  HostFileInstance Instance{};
  HostDirectoryVolume *Volume = nullptr;
  std::vector<std::string> Components;  // host names from the root; empty for the root
  bool IsDirectory = false;
  bool Writable = false;
  // Stays -1 for a directory, which is read through Listing instead.
  int Fd = -1;
  uint64_t Position = 0;
  std::vector<std::string> Listing;  // directory entries, in the order reads return them
  size_t NextEntry = 0;
};

namespace {

// What the FAT driver allows: a long name of 255 characters, and a full path of 256 ("X:", "\", the path and a
// NUL in 260).
constexpr size_t kLongNameMax = 255;
constexpr size_t kFullPathMax = 256;

using simfw::Utf16ToUtf8;
using simfw::Utf8ToUtf16;

// Components must already be in the host's own spelling, since they are joined unchanged: {"EFI",
// "BOOT"} gives Root + "/EFI/BOOT", and an empty list gives Root itself.
std::string HostPath(const HostDirectoryVolume &v, const std::vector<std::string> &components) {
  std::string path = v.Root;
  for (const std::string &c : components) path += "/" + c;
  return path;
}

// The same components as the firmware would write them, used to tag log entries and planned read
// faults. The root becomes a single backslash.
std::string UefiPath(const std::vector<std::string> &components) {
  std::string path;
  for (const std::string &c : components) path += "\\" + c;
  return path.empty() ? "\\" : path;
}

// Only a to z are folded; a letter such as é matches only itself.
char16_t Fold(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }

bool SameName(const std::u16string &a, const std::u16string &b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (Fold(a[i]) != Fold(b[i])) return false;
  return true;
}

std::string FoldAscii(std::string s) {
  for (char &c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}

// stat follows symbolic links, so a link to a directory counts as one. A path that can't be
// examined counts as no directory.
bool IsDirectoryAt(const std::string &path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A directory that can't be opened gives an empty list, which callers can't tell from one without
// entries.
std::vector<std::string> ListDirectory(const std::string &path) {
  std::vector<std::string> names;
  DIR *dir = ::opendir(path.c_str());
  if (!dir) return names;
  while (dirent *e = ::readdir(dir)) {
    // Left out here so that name searches never see them; Refresh puts them back for reading.
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.push_back(e->d_name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());  // a stable order, as a directory's entry order would be
  return names;
}

// The host name in `directory` that matches `name` without regard to case, or empty.
std::string FindEntry(const std::string &directory, const std::u16string &name) {
  // When host names differ only in case, the first in byte order wins: with "BOOT" and "boot"
  // present, a search for "Boot" finds "BOOT".
  for (const std::string &entry : ListDirectory(directory))
    if (SameName(Utf8ToUtf16(entry), name)) return entry;
  return {};
}

// Works only because Protocol is the first member of HostFileInstance. A null handle gives null,
// which the protocol functions turn into EFI_INVALID_PARAMETER.
HostFile *Owner(EFI_FILE_PROTOCOL *This) { return This ? reinterpret_cast<HostFileInstance *>(This)->Owner : nullptr; }

void ToEfiTime(time_t t, EFI_TIME *out) {
  std::memset(out, 0, sizeof *out);
  struct tm tm{};
  // A time that can't be converted leaves the whole record zero.
  if (!::gmtime_r(&t, &tm)) return;
  // The host counts years from 1900 and months from 0, so March 2024 arrives as 124 and 2 and
  // leaves as 2024 and 3.
  out->Year = static_cast<UINT16>(tm.tm_year + 1900);
  out->Month = static_cast<UINT8>(tm.tm_mon + 1);
  out->Day = static_cast<UINT8>(tm.tm_mday);
  out->Hour = static_cast<UINT8>(tm.tm_hour);
  out->Minute = static_cast<UINT8>(tm.tm_min);
  out->Second = static_cast<UINT8>(tm.tm_sec);
  out->TimeZone = EFI_UNSPECIFIED_TIMEZONE;
}

// Adds up exact file sizes over the whole tree, without rounding to clusters. Entries that vanish
// during the walk are passed over.
uint64_t TreeBytes(const std::string &path) {
  uint64_t total = 0;
  for (const std::string &e : ListDirectory(path)) {
    std::string p = path + "/" + e;
    struct stat st{};
    // lstat doesn't follow links, so a link that points back up the tree can't make the recursion
    // endless.
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) total += TreeBytes(p);
    else total += static_cast<uint64_t>(st.st_size);
  }
  return total;
}

// A FAT subdirectory's size is its cluster chain: 32-byte slots for ".", ".." and each entry (one for the short
// name and one per 13 characters of the long name), in whole clusters. The root reports 0.
uint64_t DirectoryBytes(const HostDirectoryVolume &v, const std::string &path) {
  uint64_t slots = 2;
  for (const std::string &e : ListDirectory(path)) slots += 1 + (Utf8ToUtf16(e).size() + 12) / 13;
  uint64_t bytes = slots * 32;
  return (bytes + v.ClusterSize - 1) / v.ClusterSize * v.ClusterSize;
}

// The file-information record for the host object at `path`, named `name`. Size 0 when it does not exist.
std::vector<uint8_t> MakeFileInfo(const HostDirectoryVolume &v, const std::string &path, const std::u16string &name) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return {};
  std::vector<uint8_t> record(SIZE_OF_EFI_FILE_INFO + 2 * (name.size() + 1), 0);
  EFI_FILE_INFO info{};
  info.Size = record.size();
  bool dir = S_ISDIR(st.st_mode);
  info.FileSize = !dir ? static_cast<uint64_t>(st.st_size) : path == v.Root ? 0 : DirectoryBytes(v, path);
  info.PhysicalSize = (info.FileSize + v.ClusterSize - 1) / v.ClusterSize * v.ClusterSize;
  ToEfiTime(st.st_ctime, &info.CreateTime);
  ToEfiTime(st.st_atime, &info.LastAccessTime);
  ToEfiTime(st.st_mtime, &info.ModificationTime);
  info.Attribute = dir ? EFI_FILE_DIRECTORY : EFI_FILE_ARCHIVE;
  if (v.ReadOnly || ::access(path.c_str(), W_OK) != 0) info.Attribute |= EFI_FILE_READ_ONLY;
  std::memcpy(record.data(), &info, SIZE_OF_EFI_FILE_INFO);
  std::memcpy(record.data() + SIZE_OF_EFI_FILE_INFO, name.c_str(), 2 * (name.size() + 1));
  return record;
}

// Hands out a record under the usual contract: too small a buffer reports the size needed.
EFI_STATUS CopyOut(const std::vector<uint8_t> &record, UINTN *size, VOID *buffer) {
  // The size is tested before the pointer, so a caller may ask for the needed size with a null
  // buffer and a size of 0.
  if (*size < record.size()) {
    *size = record.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  if (!buffer) return EFI_INVALID_PARAMETER;
  std::memcpy(buffer, record.data(), record.size());
  *size = record.size();
  return EFI_SUCCESS;
}

// Takes a snapshot: entries added on the host later don't appear until the next refresh, and
// ReadDirectory skips those removed meanwhile.
void Refresh(HostFile &f) {
  f.Listing = ListDirectory(HostPath(*f.Volume, f.Components));
  // The root has no parent to show, so it lists neither "." nor "..".
  if (!f.Components.empty()) f.Listing.insert(f.Listing.begin(), {".", ".."});
  f.NextEntry = 0;
}

// Declared ahead because NewHandle fills the protocol table with these functions, while FileOpen
// in turn calls NewHandle.
EFI_STATUS EFIAPI FileOpen(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, const CHAR16 *FileName,
                           UINT64 OpenMode, UINT64 Attributes);
EFI_STATUS EFIAPI FileClose(EFI_FILE_PROTOCOL *This);
EFI_STATUS EFIAPI FileDelete(EFI_FILE_PROTOCOL *This);
EFI_STATUS EFIAPI FileRead(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer);
EFI_STATUS EFIAPI FileWrite(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, const VOID *Buffer);
EFI_STATUS EFIAPI FileGetPosition(EFI_FILE_PROTOCOL *This, UINT64 *Position);
EFI_STATUS EFIAPI FileSetPosition(EFI_FILE_PROTOCOL *This, UINT64 Position);
EFI_STATUS EFIAPI FileGetInfo(EFI_FILE_PROTOCOL *This, const EFI_GUID *InformationType, UINTN *BufferSize, VOID *Buffer);
EFI_STATUS EFIAPI FileSetInfo(EFI_FILE_PROTOCOL *This, const EFI_GUID *InformationType, UINTN BufferSize, VOID *Buffer);
EFI_STATUS EFIAPI FileFlush(EFI_FILE_PROTOCOL *This);
EFI_STATUS EFIAPI FileOpenEx(EFI_FILE_PROTOCOL *, EFI_FILE_PROTOCOL **, const CHAR16 *, UINT64, UINT64, EFI_FILE_IO_TOKEN *) {
  return EFI_UNSUPPORTED;
}
// Serves ReadEx, WriteEx and FlushEx alike, which share this signature.
EFI_STATUS EFIAPI FileTokenUnsupported(EFI_FILE_PROTOCOL *, EFI_FILE_IO_TOKEN *) { return EFI_UNSUPPORTED; }

// A new handle on an existing host object.
HostFile *NewHandle(HostDirectoryVolume *v, std::vector<std::string> components, bool writable, EFI_STATUS *status) {
  std::string path = HostPath(*v, components);
  auto f = std::make_unique<HostFile>();
  f->Volume = v;
  f->Components = std::move(components);
  f->IsDirectory = IsDirectoryAt(path);
  f->Writable = writable;
  if (!f->IsDirectory) {
    // The descriptor's access follows the mode of the open, so a handle opened for reading can't
    // write even if a later check were missed.
    f->Fd = ::open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (f->Fd < 0) {
      *status = (errno == EACCES) ? EFI_ACCESS_DENIED : EFI_DEVICE_ERROR;
      return nullptr;
    }
  } else {
    Refresh(*f);
  }
  EFI_FILE_PROTOCOL &p = f->Instance.Protocol;
  p.Revision = EFI_FILE_PROTOCOL_REVISION2;
  p.Open = FileOpen;
  p.Close = FileClose;
  p.Delete = FileDelete;
  p.Read = FileRead;
  p.Write = FileWrite;
  p.GetPosition = FileGetPosition;
  p.SetPosition = FileSetPosition;
  p.GetInfo = FileGetInfo;
  p.SetInfo = FileSetInfo;
  p.Flush = FileFlush;
  p.OpenEx = FileOpenEx;
  p.ReadEx = FileTokenUnsupported;
  p.WriteEx = FileTokenUnsupported;
  p.FlushEx = FileTokenUnsupported;
  // Lets Owner() get from the protocol pointer back to this record.
  f->Instance.Owner = f.get();
  // Reached only when nothing has failed, so a failed open leaves the volume's count and list
  // unchanged. FileClose undoes both.
  v->OpenFiles++;
  v->Handles.push_back(f.get());
  *status = EFI_SUCCESS;
  return f.release();
}

// Where an Open walk ends: the object it names, or the last name it did not find (for a create).
struct OpenWalk {
  std::vector<std::string> At;
  std::u16string Missing;
};

// A name from the caller as the FAT driver compares it: leading blanks and trailing blanks and dots dropped.
// Empty, longer than a long name may be or holding a character no long name may hold: false.
bool TrimComponent(const std::u16string &part, std::u16string *name) {
  size_t first = part.find_first_not_of(u' ');
  size_t last = part.find_last_not_of(u" .");
  if (first == std::u16string::npos || last == std::u16string::npos || last < first) return false;
  *name = part.substr(first, last - first + 1);
  if (name->size() > kLongNameMax) return false;
  for (char16_t c : *name)
    if (c < 0x20 || std::u16string_view(u"\"*/:<>?|").find(c) != std::u16string_view::npos) return false;
  return true;
}

// The length of a handle's full path as the FAT driver counts it: the root 0, each level a "\" and its name.
size_t FullPathLength(const std::vector<std::string> &components) {
  size_t length = 0;
  for (const std::string &c : components) length += 1 + Utf8ToUtf16(c).size();
  return length;
}

// Walks `name` from the handle `from` as EDK2's FAT driver does: a leading "\" starts at the root, "\" runs
// after a name are one separator, but an empty name (a second leading "\") ends the walk where it is; "." stays,
// ".." goes up (from the root: invalid) even from a file, a trailing "\" asks for a directory; the full path may
// not pass kFullPathMax. Found or missing, the walk's end is in `walk`.
EFI_STATUS WalkPath(const HostFile &from, std::u16string name, UINT64 attributes, OpenWalk *walk) {
  if (name.empty()) return EFI_INVALID_PARAMETER;
  walk->At = from.Components;
  bool intends_directory = name.back() == u'\\';
  if (name[0] == u'\\') {
    walk->At.clear();
    name.erase(0, 1);
  }
  if (FullPathLength(walk->At) + name.size() > kFullPathMax) return EFI_INVALID_PARAMETER;
  const HostDirectoryVolume &v = *from.Volume;
  size_t next = 0;
  for (;;) {
    size_t end = std::min(name.find(u'\\', next), name.size());
    std::u16string part = name.substr(next, end - next);
    next = std::min(name.find_first_not_of(u'\\', end), name.size());
    if (part.empty()) {
      if (intends_directory && !IsDirectoryAt(HostPath(v, walk->At))) return EFI_NOT_FOUND;
      return EFI_SUCCESS;
    }
    if (part == u".") continue;
    if (part == u"..") {
      if (walk->At.empty()) return EFI_INVALID_PARAMETER;
      walk->At.pop_back();
      continue;
    }
    std::u16string wanted;
    if (!TrimComponent(part, &wanted)) return EFI_INVALID_PARAMETER;
    std::string dir = HostPath(v, walk->At);
    if (!IsDirectoryAt(dir)) return EFI_NOT_FOUND;
    std::string found = FindEntry(dir, wanted);
    if (found.empty()) {
      if (next < name.size()) return EFI_NOT_FOUND;
      if (intends_directory && !(attributes & EFI_FILE_DIRECTORY)) return EFI_INVALID_PARAMETER;
      walk->Missing = wanted;
      return EFI_SUCCESS;
    }
    walk->At.push_back(found);
  }
}

EFI_STATUS EFIAPI FileOpen(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandleOut, const CHAR16 *FileName,
                           UINT64 OpenMode, UINT64 Attributes) {
  HostFile *f = Owner(This);
  if (!f || !NewHandleOut || !FileName) return EFI_INVALID_PARAMETER;
  constexpr UINT64 kRead = EFI_FILE_MODE_READ, kReadWrite = kRead | EFI_FILE_MODE_WRITE,
                   kCreate = kReadWrite | EFI_FILE_MODE_CREATE;
  if (OpenMode != kRead && OpenMode != kReadWrite && OpenMode != kCreate) return EFI_INVALID_PARAMETER;
  HostDirectoryVolume *v = f->Volume;
  if ((OpenMode & EFI_FILE_MODE_WRITE) && v->ReadOnly) return EFI_WRITE_PROTECTED;

  OpenWalk walk;
  EFI_STATUS status = WalkPath(*f, FileName, Attributes, &walk);
  if (EFI_ERROR(status)) return status;
  if (!walk.Missing.empty()) {
    if (!(OpenMode & EFI_FILE_MODE_CREATE)) return EFI_NOT_FOUND;
    std::string created = Utf16ToUtf8(walk.Missing);
    std::string path = HostPath(*v, walk.At) + "/" + created;
    int rc = (Attributes & EFI_FILE_DIRECTORY) ? ::mkdir(path.c_str(), 0755)
                                               : ::close(::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    if (rc != 0) return EFI_DEVICE_ERROR;
    walk.At.push_back(created);
  }
  HostFile *opened = NewHandle(v, walk.At, (OpenMode & EFI_FILE_MODE_WRITE) != 0, &status);
  if (!opened) return status;
  *NewHandleOut = &opened->Instance.Protocol;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileClose(EFI_FILE_PROTOCOL *This) {
  HostFile *f = Owner(This);
  if (!f) return EFI_INVALID_PARAMETER;
  if (f->Fd >= 0) ::close(f->Fd);
  f->Volume->OpenFiles--;
  // The record has to leave the list before it is freed, or the volume's destructor would free it
  // again.
  std::erase(f->Volume->Handles, f);
  delete f;
  return EFI_SUCCESS;
}

// The handle is closed whatever the outcome, and a refused or failed deletion is only a warning,
// so the caller must not use This afterwards.
EFI_STATUS EFIAPI FileDelete(EFI_FILE_PROTOCOL *This) {
  HostFile *f = Owner(This);
  if (!f) return EFI_INVALID_PARAMETER;
  bool can = f->Writable && !f->Components.empty() && !f->Volume->ReadOnly;
  // Path and kind are copied now because FileClose frees the record they come from.
  std::string path = HostPath(*f->Volume, f->Components);
  bool dir = f->IsDirectory;
  FileClose(This);
  if (!can) return EFI_WARN_DELETE_FAILURE;
  // rmdir removes only an empty directory, so a full one ends in the warning.
  int rc = dir ? ::rmdir(path.c_str()) : ::unlink(path.c_str());
  return rc == 0 ? EFI_SUCCESS : EFI_WARN_DELETE_FAILURE;
}

// One file-information record per call; at the end a size of 0.
EFI_STATUS ReadDirectory(HostFile &f, UINTN *BufferSize, VOID *Buffer) {
  HostDirectoryVolume &v = *f.Volume;
  std::string dir = HostPath(v, f.Components);
  while (f.NextEntry < f.Listing.size()) {
    const std::string &entry = f.Listing[f.NextEntry];
    std::vector<uint8_t> record = MakeFileInfo(v, dir + "/" + entry, Utf8ToUtf16(entry));
    if (record.empty()) {  // removed since the listing was taken
      f.NextEntry++;
      continue;
    }
    EFI_STATUS status = CopyOut(record, BufferSize, Buffer);
    // The entry is used up only once it was delivered; after EFI_BUFFER_TOO_SMALL the caller gets
    // the same one again with a larger buffer.
    if (status == EFI_SUCCESS) f.NextEntry++;
    return status;
  }
  *BufferSize = 0;
  return EFI_SUCCESS;
}

// A file's bytes from its position: a short read at the end, never EFI_BUFFER_TOO_SMALL.
EFI_STATUS ReadFileBytes(HostFile &f, const std::string &tag, UINTN *BufferSize, VOID *Buffer) {
  struct stat st{};
  if (::fstat(f.Fd, &st) != 0) return EFI_DEVICE_ERROR;
  // Asked anew on each read, so growth through another handle is seen.
  uint64_t size = static_cast<uint64_t>(st.st_size);
  // FileSetPosition accepts positions past the end, and reading there is an error. Exactly at the
  // end, n is 0 and the read succeeds with no bytes.
  if (f.Position > size) return EFI_DEVICE_ERROR;
  // With a size of 1000, a position of 900 and 512 bytes asked for, n is 100.
  uint64_t n = std::min<uint64_t>(*BufferSize, size - f.Position);
  if (n && !Buffer) return EFI_INVALID_PARAMETER;
  EFI_STATUS fault = EFI_DEVICE_ERROR;
  // A planned fault replaces the host read and leaves the position alone, so the same read can be
  // repeated.
  if (n && SimTakeDeviceReadFault(tag, f.Position, n, &fault)) {
    *BufferSize = 0;
    return fault;
  }
  uint8_t *p = static_cast<uint8_t *>(Buffer);
  uint64_t done = 0;
  while (done < n) {
    ssize_t got = ::pread(f.Fd, p + done, n - done, static_cast<off_t>(f.Position + done));
    if (got < 0 && errno == EINTR) continue;
    // Getting nothing before n bytes means a host error or a file that has shrunk. What did arrive
    // still moves the position and is reported in BufferSize, together with EFI_DEVICE_ERROR.
    if (got <= 0) break;
    done += static_cast<uint64_t>(got);
  }
  f.Position += done;
  *BufferSize = done;
  return done == n ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

EFI_STATUS EFIAPI FileRead(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer) {
  HostFile *f = Owner(This);
  if (!f || !BufferSize) return EFI_INVALID_PARAMETER;
  // Directory reads return before the logging below, so only file reads appear as "File.Read".
  if (f->IsDirectory) return ReadDirectory(*f, BufferSize, Buffer);
  std::string tag = f->Volume->Name + ":" + UefiPath(f->Components);
  // Saved for the log, since ReadFileBytes overwrites the size and moves the position.
  UINTN asked = *BufferSize;
  uint64_t position = f->Position;
  EFI_STATUS status = ReadFileBytes(*f, tag, BufferSize, Buffer);
  simfw::LogCall("File.Read", {asked, position}, status, tag);
  return status;
}

// Bytes at the file's position, growing the file as needed.
EFI_STATUS WriteFileBytes(HostFile &f, UINTN *BufferSize, const VOID *Buffer) {
  // The order decides the status: a directory is reported first, then a read-only volume, then a
  // handle opened without write access.
  if (f.IsDirectory) return EFI_UNSUPPORTED;
  if (f.Volume->ReadOnly) return EFI_WRITE_PROTECTED;
  if (!f.Writable) return EFI_ACCESS_DENIED;
  const uint8_t *p = static_cast<const uint8_t *>(Buffer);
  UINTN done = 0;
  while (done < *BufferSize) {
    // Writes at an explicit offset, so Position is the only file position in use. Starting past
    // the end leaves a gap that reads as zeros.
    ssize_t put = ::pwrite(f.Fd, p + done, *BufferSize - done, static_cast<off_t>(f.Position + done));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) break;
    done += static_cast<UINTN>(put);
  }
  f.Position += done;
  // Any short write is reported as a full volume, whatever the host's reason. The bytes that were
  // written count in both Position and BufferSize.
  EFI_STATUS status = done == *BufferSize ? EFI_SUCCESS : EFI_VOLUME_FULL;
  *BufferSize = done;
  return status;
}

EFI_STATUS EFIAPI FileWrite(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, const VOID *Buffer) {
  HostFile *f = Owner(This);
  // A null buffer is accepted only for a write of 0 bytes.
  if (!f || !BufferSize || (!Buffer && *BufferSize)) return EFI_INVALID_PARAMETER;
  UINTN asked = *BufferSize;
  uint64_t position = f->Position;
  EFI_STATUS status = WriteFileBytes(*f, BufferSize, Buffer);
  simfw::LogCall("File.Write", {asked, position}, status, f->Volume->Name + ":" + UefiPath(f->Components));
  return status;
}

EFI_STATUS EFIAPI FileGetPosition(EFI_FILE_PROTOCOL *This, UINT64 *Position) {
  HostFile *f = Owner(This);
  if (!f || !Position) return EFI_INVALID_PARAMETER;
  if (f->IsDirectory) return EFI_UNSUPPORTED;
  *Position = f->Position;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileSetPosition(EFI_FILE_PROTOCOL *This, UINT64 Position) {
  HostFile *f = Owner(This);
  if (!f) return EFI_INVALID_PARAMETER;
  if (f->IsDirectory) {
    // A directory can only be rewound, not set to an entry.
    if (Position != 0) return EFI_UNSUPPORTED;
    Refresh(*f);  // reading restarts at the first entry
    return EFI_SUCCESS;
  }
  // All ones is the UEFI request for the end of the file, as used before appending.
  if (Position == ~0ull) {
    struct stat st{};
    if (::fstat(f->Fd, &st) != 0) return EFI_DEVICE_ERROR;
    Position = static_cast<uint64_t>(st.st_size);
  }
  // Not limited to the file's size: a later write there extends the file, while a read fails.
  f->Position = Position;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileGetInfo(EFI_FILE_PROTOCOL *This, const EFI_GUID *InformationType, UINTN *BufferSize,
                              VOID *Buffer) {
  HostFile *f = Owner(This);
  if (!f || !InformationType || !BufferSize) return EFI_INVALID_PARAMETER;
  HostDirectoryVolume &v = *f->Volume;
  if (EfiGuidEqual(*InformationType, EFI_FILE_INFO_ID)) {
    // The root has no component to take a name from, so its record carries an empty name.
    std::u16string name = f->Components.empty() ? u"" : Utf8ToUtf16(f->Components.back());
    std::vector<uint8_t> record = MakeFileInfo(v, HostPath(v, f->Components), name);
    if (record.empty()) return EFI_DEVICE_ERROR;
    return CopyOut(record, BufferSize, Buffer);
  }
  if (EfiGuidEqual(*InformationType, EFI_FILE_SYSTEM_INFO_ID)) {
    std::vector<uint8_t> record(SIZE_OF_EFI_FILE_SYSTEM_INFO + 2 * (v.Label.size() + 1), 0);
    EFI_FILE_SYSTEM_INFO info{};
    info.Size = record.size();
    info.ReadOnly = v.ReadOnly ? 1 : 0;
    info.VolumeSize = v.VolumeSize;
    // Walks the whole host tree on each query, so the cost grows with the number of files.
    uint64_t used = TreeBytes(v.Root);
    // The host tree may hold more than VolumeSize; free space is then 0 instead of wrapping round
    // to a huge number.
    info.FreeSpace = used < v.VolumeSize ? v.VolumeSize - used : 0;
    info.BlockSize = v.ClusterSize;
    std::memcpy(record.data(), &info, SIZE_OF_EFI_FILE_SYSTEM_INFO);
    std::memcpy(record.data() + SIZE_OF_EFI_FILE_SYSTEM_INFO, v.Label.c_str(), 2 * (v.Label.size() + 1));
    return CopyOut(record, BufferSize, Buffer);
  }
  if (EfiGuidEqual(*InformationType, EFI_FILE_SYSTEM_VOLUME_LABEL_ID)) {
    // This record is just the label with its terminating zero, without a fixed part before it.
    std::vector<uint8_t> record(2 * (v.Label.size() + 1));
    std::memcpy(record.data(), v.Label.c_str(), record.size());
    return CopyOut(record, BufferSize, Buffer);
  }
  return EFI_UNSUPPORTED;
}

// Changes the file's size (the only change of file information this volume takes) or the volume label.
EFI_STATUS EFIAPI FileSetInfo(EFI_FILE_PROTOCOL *This, const EFI_GUID *InformationType, UINTN BufferSize,
                              VOID *Buffer) {
  HostFile *f = Owner(This);
  if (!f || !InformationType || !Buffer) return EFI_INVALID_PARAMETER;
  HostDirectoryVolume &v = *f->Volume;
  // Stops at the first zero or at the end of the given bytes, so text without a terminator isn't
  // read past the buffer.
  auto label_from = [&](const CHAR16 *text, UINTN bytes) {
    std::u16string label;
    for (UINTN k = 0; k < bytes / 2 && text[k]; k++) label.push_back(text[k]);
    return label;
  };
  if (EfiGuidEqual(*InformationType, EFI_FILE_INFO_ID)) {
    // Asks for at least one name character, which for the root is the terminator alone.
    if (BufferSize < SIZE_OF_EFI_FILE_INFO + 2) return EFI_BAD_BUFFER_SIZE;
    if (v.ReadOnly) return EFI_WRITE_PROTECTED;
    if (!f->Writable) return EFI_ACCESS_DENIED;
    EFI_FILE_INFO info;
    std::memcpy(&info, Buffer, SIZE_OF_EFI_FILE_INFO);
    if (info.Size > BufferSize) return EFI_BAD_BUFFER_SIZE;
    std::u16string name = label_from(static_cast<const EFI_FILE_INFO *>(Buffer)->FileName,
                                     BufferSize - SIZE_OF_EFI_FILE_INFO);
    // The name must still match the current one, apart from the case of a to z, or the request
    // counts as a rename.
    std::u16string current = f->Components.empty() ? u"" : Utf8ToUtf16(f->Components.back());
    if (!SameName(name, current)) return EFI_UNSUPPORTED;  // renaming is not offered
    // A file can't be turned into a directory or back through its attribute.
    if (((info.Attribute & EFI_FILE_DIRECTORY) != 0) != f->IsDirectory) return EFI_ACCESS_DENIED;
    // Cuts the file or extends it with zeros. For a directory the size is ignored, and new times
    // or other attributes are accepted without effect.
    if (!f->IsDirectory && ::ftruncate(f->Fd, static_cast<off_t>(info.FileSize)) != 0) return EFI_DEVICE_ERROR;
    return EFI_SUCCESS;
  }
  if (EfiGuidEqual(*InformationType, EFI_FILE_SYSTEM_INFO_ID) ||
      EfiGuidEqual(*InformationType, EFI_FILE_SYSTEM_VOLUME_LABEL_ID)) {
    bool system = EfiGuidEqual(*InformationType, EFI_FILE_SYSTEM_INFO_ID);
    // In the file-system record the label follows the fixed part; in the label record it starts at
    // 0.
    UINTN offset = system ? SIZE_OF_EFI_FILE_SYSTEM_INFO : 0;
    if (BufferSize < offset + 2) return EFI_BAD_BUFFER_SIZE;
    if (v.ReadOnly) return EFI_WRITE_PROTECTED;
    // Changes only the volume object in memory; nothing is written to the host directory.
    v.Label = label_from(reinterpret_cast<const CHAR16 *>(static_cast<uint8_t *>(Buffer) + offset), BufferSize - offset);
    return EFI_SUCCESS;
  }
  return EFI_UNSUPPORTED;
}

// Writes go to the host directly through pwrite with no buffer in between, so only the right to
// write is checked and no host sync is made.
EFI_STATUS EFIAPI FileFlush(EFI_FILE_PROTOCOL *This) {
  HostFile *f = Owner(This);
  if (!f) return EFI_INVALID_PARAMETER;
  if (f->Volume->ReadOnly) return EFI_WRITE_PROTECTED;
  if (!f->Writable) return EFI_ACCESS_DENIED;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root) {
  if (!This || !Root) return EFI_INVALID_PARAMETER;
  // This cast relies on Protocol being at the start of SimFileSystemInstance, as Owner() does for
  // files.
  HostDirectoryVolume *v = reinterpret_cast<SimFileSystemInstance *>(This)->Owner;
  EFI_STATUS status;
  // An empty component list means the root. Each call gives a handle of its own, which the caller
  // closes.
  HostFile *root = NewHandle(v, {}, !v->ReadOnly, &status);
  if (!root) return status;
  *Root = &root->Instance.Protocol;
  return EFI_SUCCESS;
}

}  // namespace

// Returns null when the root is not a directory; error may be null if the reason isn't wanted. The
// root is examined only here, not on later opens.
std::unique_ptr<HostDirectoryVolume> HostDirectoryFsCreate(const std::string &root, const std::string &name,
                                                           std::string *error) {
  if (!IsDirectoryAt(root)) {
    if (error) *error = "volume root " + root + " is not a directory";
    return nullptr;
  }
  auto v = std::make_unique<HostDirectoryVolume>();
  v->Root = root;
  v->Name = name;
  v->FileSystem.Protocol.Revision = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION;
  v->FileSystem.Protocol.OpenVolume = OpenVolume;
  // OpenVolume finds the volume through this raw pointer, so the object must stay at its address;
  // moving the unique_ptr doesn't change that.
  v->FileSystem.Owner = v.get();
  return v;
}

// Ownership stays with the caller: the interface points into the volume, which must outlive its
// use through the handle.
EFI_STATUS HostDirectoryFsInstall(EFI_BOOT_SERVICES *bs, HostDirectoryVolume *volume, EFI_HANDLE *handle) {
  if (!bs || !volume || !handle) return EFI_INVALID_PARAMETER;
  return bs->InstallProtocolInterface(handle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                      &volume->FileSystem.Protocol);
}

HostDirectoryVolume::~HostDirectoryVolume() {
  // Frees the handles that were never closed. FileClose can't be used here, because it erases from
  // Handles while the loop is walking it.
  for (HostFile *f : Handles) {
    if (f->Fd >= 0) ::close(f->Fd);
    delete f;
  }
}
