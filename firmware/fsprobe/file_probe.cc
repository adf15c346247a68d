// One row of the probe table against a simple file system, on real firmware and on simfw alike.
#include "fsprobe/file_probe.h"

namespace {

constexpr UINTN kMaxEntries = 64;

// Room for the largest buffer a row asks for, aligned as firmware expects its records.
struct alignas(8) ProbeBuffer {
  UINT8 Bytes[kFileProbeBufferSize];
};

EFI_STATUS OpenStart(EFI_FILE_PROTOCOL *root, FileProbeFrom from, EFI_FILE_PROTOCOL **start) {
  *start = nullptr;
  switch (from) {
    case FileProbeFrom::kRoot:
      *start = root;
      return EFI_SUCCESS;
    case FileProbeFrom::kDirectory:
      return root->Open(root, start, u"probe", EFI_FILE_MODE_READ, 0);
    case FileProbeFrom::kFile:
      return root->Open(root, start, u"probe\\file.txt", EFI_FILE_MODE_READ, 0);
  }
  return EFI_INVALID_PARAMETER;
}

UINT64 KindOf(EFI_FILE_PROTOCOL *file) {
  ProbeBuffer buffer;
  UINTN size = sizeof buffer.Bytes;
  if (EFI_ERROR(file->GetInfo(file, &EFI_FILE_INFO_ID, &size, buffer.Bytes))) return kHasNoInfo;
  return (reinterpret_cast<const EFI_FILE_INFO *>(buffer.Bytes)->Attribute & EFI_FILE_DIRECTORY) ? kIsDirectory
                                                                                                 : kIsFile;
}

FileProbeResult Run(EFI_FILE_PROTOCOL *file, const FileProbeRow &row) {
  ProbeBuffer buffer;
  FileProbeResult result = {EFI_SUCCESS, kNoDetail};
  switch (row.Op) {
    case FileProbeOp::kOpen: {
      EFI_FILE_PROTOCOL *opened = nullptr;
      result.Status = file->Open(file, &opened, row.Name, row.Value, 0);
      result.Detail = kNotOpened;
      if (!EFI_ERROR(result.Status) && opened) {
        result.Detail = KindOf(opened);
        opened->Close(opened);
      }
      return result;
    }
    case FileProbeOp::kRead: {
      UINTN size = static_cast<UINTN>(row.Value);
      result.Status = file->Read(file, &size, buffer.Bytes);
      result.Detail = size;
      return result;
    }
    case FileProbeOp::kReadEntries: {
      UINT64 records = 0;
      for (UINTN i = 0; i < kMaxEntries; i++) {
        UINTN size = sizeof buffer.Bytes;
        result.Status = file->Read(file, &size, buffer.Bytes);
        if (EFI_ERROR(result.Status) || size == 0) break;
        records++;
      }
      result.Detail = records;
      return result;
    }
    case FileProbeOp::kSetPosition: {
      result.Status = file->SetPosition(file, row.Value);
      UINT64 position = 0;
      if (!EFI_ERROR(file->GetPosition(file, &position))) result.Detail = position;
      return result;
    }
    case FileProbeOp::kReadAt: {
      result.Status = file->SetPosition(file, row.Value);
      if (EFI_ERROR(result.Status)) return result;
      UINTN size = static_cast<UINTN>(row.Count);
      result.Status = file->Read(file, &size, buffer.Bytes);
      result.Detail = size;
      return result;
    }
    case FileProbeOp::kGetPosition: {
      UINT64 position = 0;
      result.Status = file->GetPosition(file, &position);
      if (!EFI_ERROR(result.Status)) result.Detail = position;
      return result;
    }
    case FileProbeOp::kGetInfo: {
      UINTN size = static_cast<UINTN>(row.Value);
      result.Status = file->GetInfo(file, row.Info, &size, buffer.Bytes);
      result.Detail = size;
      return result;
    }
    case FileProbeOp::kFileSize: {
      UINTN size = sizeof buffer.Bytes;
      result.Status = file->GetInfo(file, &EFI_FILE_INFO_ID, &size, buffer.Bytes);
      if (!EFI_ERROR(result.Status)) result.Detail = reinterpret_cast<const EFI_FILE_INFO *>(buffer.Bytes)->FileSize;
      return result;
    }
    case FileProbeOp::kHasSize: {
      UINTN size = sizeof buffer.Bytes;
      result.Status = file->GetInfo(file, &EFI_FILE_INFO_ID, &size, buffer.Bytes);
      if (!EFI_ERROR(result.Status))
        result.Detail = reinterpret_cast<const EFI_FILE_INFO *>(buffer.Bytes)->FileSize != 0;
      return result;
    }
  }
  return {EFI_INVALID_PARAMETER, kNoDetail};
}

}  // namespace

FileProbeResult RunFileProbeRow(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *volume, const FileProbeRow &row) {
  EFI_FILE_PROTOCOL *root = nullptr;
  EFI_STATUS status = volume->OpenVolume(volume, &root);
  if (EFI_ERROR(status)) return {status, kNoDetail};
  EFI_FILE_PROTOCOL *start = nullptr;
  status = OpenStart(root, row.From, &start);
  FileProbeResult result = EFI_ERROR(status) ? FileProbeResult{status, kNoDetail} : Run(start, row);
  if (start && start != root) start->Close(start);
  root->Close(root);
  return result;
}
