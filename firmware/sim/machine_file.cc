// Reading machine.json and building the machine it describes.
#include "sim/graphics_protocols.h"
#include "sim/image_conversion_protocol.h"
#include "sim/machine_file.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>

#include "efi/simple_file_system.h"
#include "sim/acpi_tables.h"
#include "sim/data_hub.h"
#include "sim/event_protocol.h"
#include "sim/hibernate_block_reader.h"
#include "sim/device_properties_protocol.h"
#include "sim/smbios_tables.h"
#include "common/display_density.h"
#include "platform/settings.h"
#include "common/maker_protocols.h"
#include "common/sha1_hash_service.h"
#include "sim/key_state_protocol.h"
#include "sim/netboot_info_protocol.h"
#include "sim/tcg2_protocol.h"
#include "sim/maker_protocols.h"
#include "sim/audio_protocols.h"
#include "sim/smc_io_protocol.h"
#include "sim/typing_script.h"

namespace {

using nlohmann::json;

// Reads one JSON object's keys with type and range checks; the first problem wins.
struct Reader {
  // Never null: ParseMachineDescription puts a local string here when its caller passes none. Fail
  // tests it for empty, so it must be cleared before reading starts.
  std::string *error;
  std::vector<std::string> *warnings;

  // Returns false so that a check can be written as a condition followed by "|| Fail(...)". An
  // earlier message is kept, so a caller may add a general message after a detailed one without
  // losing the detail.
  bool Fail(const std::string &what) {
    if (error->empty()) *error = what;
    return false;
  }
  // Notes keys outside `known`.
  void CheckKeys(const json &object, const std::string &where, std::initializer_list<const char *> known) {
    for (auto it = object.begin(); it != object.end(); ++it) {
      bool found = false;
      for (const char *k : known) found = found || it.key() == k;
      if (!found) warnings->push_back("unknown key " + where + it.key() + " ignored");
    }
  }
  bool Object(const json &v, const std::string &what) { return v.is_object() || Fail(what + ": not an object"); }
  bool Array(const json &v, const std::string &what) { return v.is_array() || Fail(what + ": not an array"); }
  bool Uint(const json &object, const char *key, uint64_t max, uint64_t *out, const std::string &where) {
    // An absent key succeeds and leaves *out alone, so the caller's default stays. The test also
    // has to come first because [] on a const json object is undefined for a missing key.
    if (!object.contains(key)) return true;
    const json &v = object[key];
    // nlohmann counts unsigned values as integers too. A negative number is turned away before the
    // read as uint64_t, where -1 would become 18446744073709551615. A number such as 2.0 is a
    // float and is refused.
    if (!v.is_number_integer() || (v.is_number_integer() && !v.is_number_unsigned() && v.get<int64_t>() < 0) ||
        v.get<uint64_t>() > max)
      return Fail(where + key + ": an integer from 0 to " + std::to_string(max));
    *out = v.get<uint64_t>();
    return true;
  }
  template <typename T>
  bool UintAs(const json &object, const char *key, uint64_t max, T *out, const std::string &where) {
    // Starts from the present value so that an absent key writes the same value back. The maximum
    // must fit T, since the cast would cut a larger value.
    uint64_t v = *out;
    if (!Uint(object, key, max, &v, where)) return false;
    *out = static_cast<T>(v);
    return true;
  }
  bool Bool(const json &object, const char *key, bool *out, const std::string &where) {
    if (!object.contains(key)) return true;
    if (!object[key].is_boolean()) return Fail(where + key + ": true or false");
    *out = object[key].get<bool>();
    return true;
  }
  bool String(const json &object, const char *key, std::string *out, const std::string &where) {
    if (!object.contains(key)) return true;
    if (!object[key].is_string()) return Fail(where + key + ": a string");
    *out = object[key].get<std::string>();
    return true;
  }
  bool Hex(const json &object, const char *key, std::vector<uint8_t> *out, const std::string &where) {
    std::string text;
    // String leaves text empty for an absent key, so here a missing key means no bytes rather than
    // the old contents.
    if (!String(object, key, &text, where)) return false;
    if (text.size() % 2) return Fail(where + key + ": hex digits in pairs");
    out->clear();
    // Two digits make a byte, high digit first: "1f" gives 1, then 1 * 16 + 15 = 31. Upper and
    // lower case both pass; a space or a 0x prefix does not.
    for (size_t i = 0; i < text.size(); i += 2) {
      int v = 0;
      for (size_t k = i; k < i + 2; k++) {
        char c = text[k];
        int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
        if (d < 0) return Fail(where + key + ": not a hex string");
        v = v * 16 + d;
      }
      out->push_back(static_cast<uint8_t>(v));
    }
    return true;
  }
};

// Fills Disks in file order, which later gives each disk its index for Boot.Disk and its name.
// Images are not opened here, so a wrong image path or partition number shows up only in
// BuildMachine.
bool ReadDisks(Reader &r, const json &disks, MachineDescription *m) {
  if (!r.Array(disks, "Disks")) return false;
  for (size_t i = 0; i < disks.size(); i++) {
    std::string where = "Disks[" + std::to_string(i) + "].";
    const json &d = disks[i];
    if (!r.Object(d, where)) return false;
    r.CheckKeys(d, where, {"Image", "Partitions"});
    MachineDiskSpec disk;
    if (!r.String(d, "Image", &disk.Image, where)) return false;
    if (disk.Image.empty()) return r.Fail(where + "Image: required");
    if (d.contains("Partitions")) {
      if (!r.Array(d["Partitions"], where + "Partitions")) return false;
      for (size_t k = 0; k < d["Partitions"].size(); k++) {
        const json &p = d["Partitions"][k];
        std::string pw = where + "Partitions[" + std::to_string(k) + "].";
        if (!r.Object(p, pw)) return false;
        r.CheckKeys(p, pw, {"Number", "Tree"});
        MachinePartitionSpec part;
        if (!r.UintAs(p, "Number", 0xFFFFFFFF, &part.Number, pw) || !r.String(p, "Tree", &part.Tree, pw)) return false;
        // Zero is refused because a BootPartition of 0 means that no partition was named.
        if (part.Number == 0) return r.Fail(pw + "Number: required, from 1");
        disk.Partitions.push_back(part);
      }
    }
    m->Disks.push_back(std::move(disk));
  }
  return true;
}

// Checks ranges only; whether the disk and the network device exist is checked once every section
// has been read.
bool ReadBoot(Reader &r, const json &b, MachineDescription *m) {
  if (!r.Object(b, "Boot")) return false;
  r.CheckKeys(b, "Boot.", {"Disk", "Partition", "Path", "Options", "Network"});
  // The path begins as the default already in the description and goes through UTF-8 and back, so
  // an absent key keeps it. The options begin empty, so an absent key clears them.
  std::string path = simfw::Utf16ToUtf8(m->BootPath), options;
  if (!r.UintAs(b, "Disk", 0xFFFF, &m->BootDisk, "Boot.") || !r.UintAs(b, "Partition", 0xFFFFFFFF, &m->BootPartition, "Boot.") ||
      !r.String(b, "Path", &path, "Boot.") || !r.String(b, "Options", &options, "Boot.") ||
      !r.Bool(b, "Network", &m->BootNetwork, "Boot."))
    return false;
  m->BootPath = simfw::Utf8ToUtf16(path);
  m->BootOptions = simfw::Utf8ToUtf16(options);
  return true;
}

// Files of the firmware's own volume (pictures, tables), each named by its GUID.
bool ReadFirmwareFiles(Reader &r, const json &files, MachineDescription *m) {
  if (!r.Array(files, "FirmwareFiles")) return false;
  for (size_t i = 0; i < files.size(); i++) {
    std::string where = "FirmwareFiles[" + std::to_string(i) + "].";
    const json &f = files[i];
    if (!r.Object(f, where)) return false;
    r.CheckKeys(f, where, {"Guid", "Data"});
    std::string guid;
    simfw::FirmwareFile file;
    file.type = EFI_FV_FILETYPE_FREEFORM;
    if (!r.String(f, "Guid", &guid, where) || !r.Hex(f, "Data", &file.bytes, where)) return false;
    if (!ParseGuidText(guid, &file.name)) return r.Fail(where + "Guid: not a GUID: " + guid);
    m->FirmwareFiles.push_back(std::move(file));
  }
  return true;
}

bool ReadVariables(Reader &r, const json &vars, MachineDescription *m) {
  if (!r.Array(vars, "Variables")) return false;
  for (size_t i = 0; i < vars.size(); i++) {
    std::string where = "Variables[" + std::to_string(i) + "].";
    const json &v = vars[i];
    if (!r.Object(v, where)) return false;
    r.CheckKeys(v, where, {"Namespace", "Name", "Attributes", "Data", "String", "Delete"});
    MachineVariableSpec var;
    std::string ns = "8be4df61-93ca-11d2-aa0d-00e098032b8c", name, text;
    if (!r.String(v, "Namespace", &ns, where) || !r.String(v, "Name", &name, where) ||
        !r.UintAs(v, "Attributes", 0xFFFFFFFF, &var.Attributes, where) || !r.Bool(v, "Delete", &var.Delete, where))
      return false;
    if (!ParseGuidText(ns, &var.Namespace)) return r.Fail(where + "Namespace: not a GUID: " + ns);
    if (name.empty()) return r.Fail(where + "Name: required");
    var.Name = simfw::Utf8ToUtf16(name);
    // Counts the sources of the value: Data alone is 1, Data with String is 2, none is 0, and only
    // 1 passes. Delete counts by its value, so "Delete": false beside Data is still 1.
    int values = v.contains("Data") + v.contains("String") + (var.Delete ? 1 : 0);
    if (values != 1) return r.Fail(where + "exactly one of Data, String, Delete");
    if (v.contains("Data") && !r.Hex(v, "Data", &var.Data, where)) return false;
    if (v.contains("String")) {
      if (!r.String(v, "String", &text, where)) return false;
      // Takes the UTF-8 bytes as they stand, with no terminator and no widening: "ab" is stored as
      // two bytes.
      var.Data.assign(text.begin(), text.end());
    }
    m->Variables.push_back(std::move(var));
  }
  return true;
}

bool ReadProcessor(Reader &r, const json &p, MachineDescription *m) {
  if (!r.Object(p, "Processor")) return false;
  r.CheckKeys(p, "Processor.", {"NoAesNi", "RdrandBroken", "Hypervisor", "Family", "Model", "Cpuid"});
  simfw::ProcessorConfig &c = m->Processor;
  // The file's key is the negative of the config field. Starting from the inverted field keeps the
  // default when the key is absent, because it is inverted back below.
  bool no_aes = !c.aes_ni;
  if (!r.Bool(p, "NoAesNi", &no_aes, "Processor.") || !r.Bool(p, "RdrandBroken", &c.rdrand_broken, "Processor.") ||
      !r.Bool(p, "Hypervisor", &c.hypervisor, "Processor.") || !r.UintAs(p, "Family", 0xFFF, &c.family, "Processor.") ||
      !r.UintAs(p, "Model", 0xFF, &c.model, "Processor."))
    return false;
  c.aes_ni = !no_aes;
  if (p.contains("Cpuid")) {
    if (!r.Array(p["Cpuid"], "Processor.Cpuid")) return false;
    for (size_t i = 0; i < p["Cpuid"].size(); i++) {
      const json &e = p["Cpuid"][i];
      std::string where = "Processor.Cpuid[" + std::to_string(i) + "].";
      if (!r.Object(e, where)) return false;
      r.CheckKeys(e, where, {"Leaf", "Subleaf", "Eax", "Ebx", "Ecx", "Edx"});
      if (!e.contains("Leaf")) return r.Fail(where + "Leaf: required");
      // An entry without a Subleaf is stored under kAnySubleaf. Registers left out of the entry
      // are zero, not the values of the default processor.
      uint32_t leaf = 0, subleaf = simfw::kAnySubleaf;
      SimCpuidResult result{};
      if (!r.UintAs(e, "Leaf", 0xFFFFFFFF, &leaf, where) || !r.UintAs(e, "Subleaf", 0xFFFFFFFF, &subleaf, where) ||
          !r.UintAs(e, "Eax", 0xFFFFFFFF, &result.eax, where) || !r.UintAs(e, "Ebx", 0xFFFFFFFF, &result.ebx, where) ||
          !r.UintAs(e, "Ecx", 0xFFFFFFFF, &result.ecx, where) || !r.UintAs(e, "Edx", 0xFFFFFFFF, &result.edx, where))
        return false;
      // A second entry with the same leaf and subleaf replaces the first.
      c.cpuid_overrides[simfw::CpuidKey(leaf, subleaf)] = result;
    }
  }
  return true;
}

bool ReadFaults(Reader &r, const json &faults, MachineDescription *m) {
  if (!r.Array(faults, "Faults")) return false;
  for (size_t i = 0; i < faults.size(); i++) {
    std::string where = "Faults[" + std::to_string(i) + "].";
    const json &f = faults[i];
    if (!r.Object(f, where)) return false;
    r.CheckKeys(f, where, {"Kind", "Nth", "Count", "Name"});
    MachineFaultSpec fault;
    std::string name;
    if (!r.String(f, "Kind", &fault.Kind, where) || !r.UintAs(f, "Nth", 0xFFFFFFFF, &fault.Nth, where) ||
        !r.UintAs(f, "Count", 0xFFFFFFFF, &fault.Count, where) || !r.String(f, "Name", &name, where))
      return false;
    fault.Name = simfw::Utf8ToUtf16(name);
    // Each name here needs its branch in ArmMachineFaults, where an unmatched kind would be passed
    // over in silence.
    static const char *const kKinds[] = {"AllocatePages", "AllocatePool", "Read", "ExitBootServices", "SetVariable",
                                         "GetVariable"};
    bool known = false;
    for (const char *k : kKinds) known = known || fault.Kind == k;
    if (!known) return r.Fail(where + "Kind: one of AllocatePages, AllocatePool, Read, ExitBootServices, SetVariable, GetVariable");
    if (fault.Nth == 0) return r.Fail(where + "Nth: from 1");
    if (fault.Nth != 1 && (fault.Kind == "ExitBootServices" || fault.Kind == "SetVariable"))
      r.warnings->push_back(where + "Nth: " + fault.Kind + " faults start with the first call; Nth ignored");
    m->Faults.push_back(std::move(fault));
  }
  return true;
}

bool ReadAcpi(Reader &r, const json &a, MachineDescription *m) {
  if (!r.Object(a, "Acpi")) return false;
  r.CheckKeys(a, "Acpi.", {"RsdpRevision", "FacpRevision", "Facs32", "Facs64", "FacsSignature", "WorkArea"});
  simfw::AcpiTablesConfig &c = m->Acpi;
  uint64_t work_area = 0;
  if (!r.UintAs(a, "RsdpRevision", 0xFF, &c.rsdp_revision, "Acpi.") ||
      !r.UintAs(a, "FacpRevision", 0xFF, &c.facp_revision, "Acpi.") || !r.Bool(a, "Facs32", &c.facs_32bit, "Acpi.") ||
      !r.Bool(a, "Facs64", &c.facs_64bit, "Acpi.") ||
      !r.UintAs(a, "FacsSignature", 0xFFFFFFFF, &c.facs_hardware_signature, "Acpi.") ||
      !r.Uint(a, "WorkArea", 0xFFFFFFFFFFFFull, &work_area, "Acpi."))
    return false;
  if (c.facp_revision == 0) return r.Fail("Acpi.FacpRevision: from 1");
  // Set only when the key is present, so that an address of 0 differs from no work area:
  // BuildMachine places the variable for the first and not for the second.
  if (a.contains("WorkArea")) m->AcpiWorkArea = work_area;
  return true;
}

// The boot-services entry that MapWithoutRuntime wraps; BuildMachine saves it before it puts the
// wrapper in the table.
decltype(EFI_BOOT_SERVICES::GetMemoryMap) gMapWithRuntime;

// A firmware without runtime regions: the map it reports has no descriptor with the runtime attribute.
EFI_STATUS EFIAPI MapWithoutRuntime(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key, UINTN *descriptor_size,
                                    UINT32 *version) {
  EFI_STATUS status = gMapWithRuntime(size, map, key, descriptor_size, version);
  // The buffer holds descriptors only after a success. The walk uses the reported descriptor size,
  // which firmware may make larger than the struct: a map of 144 bytes with 48-byte descriptors is
  // edited at 0, 48 and 96. The map key is left alone, so the caller can still pass it to
  // ExitBootServices.
  if (status == EFI_SUCCESS && map && descriptor_size && *descriptor_size >= sizeof(EFI_MEMORY_DESCRIPTOR))
    for (UINTN at = 0; at + *descriptor_size <= *size; at += *descriptor_size)
      reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(reinterpret_cast<UINT8 *>(map) + at)->Attribute &= ~EFI_MEMORY_RUNTIME;
  return status;
}

// The record the framework's "AcpiGlobalVariable" points at, whose field at offset 24 is the work area.
bool InstallAcpiWorkArea(uint64_t work_area) {
  // The work area's address fills bytes 24 to 31 of the record.
  constexpr size_t kRecordSize = 64, kWorkAreaAt = 24;
  auto *record = static_cast<uint8_t *>(simfw::FirmwareAllocate(EfiACPIMemoryNVS, kRecordSize));
  if (!record) return false;
  memcpy(record + kWorkAreaAt, &work_area, sizeof work_area);
  // The variable holds the record's address, not the record, so the record must stay allocated as
  // long as the variable can be read.
  uint64_t pointer = reinterpret_cast<uintptr_t>(record);
  simfw::PutVariable(EFI_ACPI_VARIABLE_GUID, u"AcpiGlobalVariable", 7,
                     std::vector<uint8_t>(reinterpret_cast<uint8_t *>(&pointer), reinterpret_cast<uint8_t *>(&pointer) + 8));
  return true;
}

}  // namespace

bool ParseMachineDescription(const std::string &json_text, MachineDescription *out, std::string *error) {
  std::string ignored;
  if (!error) error = &ignored;
  error->clear();
  *out = MachineDescription{};
  json doc = json::parse(json_text, nullptr, false);
  if (doc.is_discarded()) return (*error = "not valid JSON"), false;
  Reader r{error, &out->Warnings};
  if (!r.Object(doc, "machine description")) return false;
  r.CheckKeys(doc, "", {"Disks", "Boot", "Variables", "SMC", "HeldKeys", "ConsoleMode", "BackgroundColor",
                        "RecoveryPolicy", "Board", "Processor", "Display", "Faults", "Network", "FirmwareFiles",
                        "Acpi", "Smbios", "RuntimeRegions", "SmcSchedule", "Typing", "Tpm", "Graphics"});
  if (doc.contains("Disks") && !ReadDisks(r, doc["Disks"], out)) return false;
  if (doc.contains("Boot") && !ReadBoot(r, doc["Boot"], out)) return false;
  if (doc.contains("Variables") && !ReadVariables(r, doc["Variables"], out)) return false;
  if (doc.contains("SMC")) {
    if (!r.Object(doc["SMC"], "SMC")) return false;
    for (auto it = doc["SMC"].begin(); it != doc["SMC"].end(); ++it) {
      if (it.key().size() != 4) return r.Fail("SMC: key " + it.key() + " is not four characters");
      if (!r.Hex(doc["SMC"], it.key().c_str(), &out->Smc[it.key()], "SMC.")) return false;
    }
  }
  if (doc.contains("SmcSchedule")) {
    if (!r.Array(doc["SmcSchedule"], "SmcSchedule")) return false;
    for (const json &entry : doc["SmcSchedule"]) {
      MachineDescription::SmcChange change;
      if (!r.Object(entry, "SmcSchedule entry") || !r.Uint(entry, "AtMs", UINT64_MAX / 1000000, &change.AtMs, "SmcSchedule.") ||
          !entry.contains("SMC") || !r.Object(entry["SMC"], "SmcSchedule.SMC"))
        return r.Fail("SmcSchedule: each entry is {AtMs, SMC}");
      for (auto it = entry["SMC"].begin(); it != entry["SMC"].end(); ++it) {
        if (it.key().size() != 4) return r.Fail("SmcSchedule: key " + it.key() + " is not four characters");
        if (!r.Hex(entry["SMC"], it.key().c_str(), &change.Values[it.key()], "SmcSchedule.SMC.")) return false;
      }
      out->SmcSchedule.push_back(std::move(change));
    }
  }
  if (doc.contains("HeldKeys")) {
    const json &k = doc["HeldKeys"];
    if (!r.Object(k, "HeldKeys")) return false;
    r.CheckKeys(k, "HeldKeys.", {"Modifiers", "Usages"});
    if (!r.UintAs(k, "Modifiers", 0xFF, &out->HeldModifiers, "HeldKeys.")) return false;
    if (k.contains("Usages")) {
      if (!r.Array(k["Usages"], "HeldKeys.Usages")) return false;
      for (const json &u : k["Usages"]) {
        if (!u.is_number_unsigned() || u.get<uint64_t>() > 0xFFFF) return r.Fail("HeldKeys.Usages: integers to 0xFFFF");
        out->HeldUsages.push_back(static_cast<uint16_t>(u.get<uint64_t>()));
      }
    }
  }
  if (doc.contains("Typing")) {
    if (!r.Array(doc["Typing"], "Typing")) return false;
    for (const json &entry : doc["Typing"]) {
      uint64_t at_ms = 0;
      std::string text, why;
      if (!r.Object(entry, "Typing entry") || !r.Uint(entry, "AtMs", UINT64_MAX / 1000000, &at_ms, "Typing.") ||
          !r.String(entry, "Text", &text, "Typing."))
        return false;
      if (!simfw::TypingSteps(text, at_ms * 1000, &out->Typing, &why)) return r.Fail("Typing: " + why);
      for (size_t i = 0; i < text.size(); i++) {
        simfw::ScriptedKey stroke;
        stroke.at_us = at_ms * 1000 + i * 2 * simfw::kTypingKeyDownUs;
        stroke.key = {SCAN_NULL, static_cast<CHAR16>(text[i] == '\n' ? u'\r' : static_cast<unsigned char>(text[i]))};
        out->TypedStrokes.push_back(stroke);
      }
    }
  }
  if (!r.UintAs(doc, "ConsoleMode", 0xFFFFFFFF, &out->ConsoleMode, "")) return false;
  if (out->ConsoleMode != 1 && out->ConsoleMode != 2) return r.Fail("ConsoleMode: 1 (graphics) or 2 (text)");
  for (const char *key : {"BackgroundColor", "RecoveryPolicy"}) {
    if (!doc.contains(key)) continue;
    uint32_t value = 0;
    if (!r.UintAs(doc, key, std::string(key) == "BackgroundColor" ? 0xFFFFFF : 0xFFFFFFFF, &value, "")) return false;
    (std::string(key) == "BackgroundColor" ? out->BackgroundColor : out->RecoveryPolicy) = value;
  }
  if (doc.contains("Tpm")) {
    if (!r.Object(doc["Tpm"], "Tpm")) return false;
    r.CheckKeys(doc["Tpm"], "Tpm.", {"FailFrom"});
    uint32_t fail_from = 0;
    if (!r.UintAs(doc["Tpm"], "FailFrom", 0xFFFFFFFF, &fail_from, "Tpm.")) return false;
    out->TpmFailFrom = fail_from;
  }
  if (doc.contains("Board")) {
    if (!doc["Board"].is_string() || doc["Board"].get<std::string>().empty() ||
        doc["Board"].get<std::string>().size() > 64 || doc["Board"].get<std::string>().find('\0') != std::string::npos)
      return r.Fail("Board: a board identifier of 1 to 64 characters");
    out->Board = doc["Board"].get<std::string>();
  }
  if (doc.contains("Processor") && !ReadProcessor(r, doc["Processor"], out)) return false;
  if (doc.contains("Display")) {
    const json &d = doc["Display"];
    if (!r.Object(d, "Display")) return false;
    r.CheckKeys(d, "Display.", {"Width", "Height"});
    if (!r.UintAs(d, "Width", 8192, &out->DisplayWidth, "Display.") || !r.UintAs(d, "Height", 8192, &out->DisplayHeight, "Display."))
      return false;
    if (out->DisplayWidth == 0 || out->DisplayHeight == 0) return r.Fail("Display: Width and Height from 1");
  }
  if (doc.contains("Faults") && !ReadFaults(r, doc["Faults"], out)) return false;
  if (doc.contains("Acpi") && !ReadAcpi(r, doc["Acpi"], out)) return false;
  if (doc.contains("Smbios")) {
    const json &s = doc["Smbios"];
    if (!r.Object(s, "Smbios")) return false;
    r.CheckKeys(s, "Smbios.", {"MemoryDeviceSizes"});
    if (s.contains("MemoryDeviceSizes")) {
      if (!r.Array(s["MemoryDeviceSizes"], "Smbios.MemoryDeviceSizes")) return false;
      std::vector<uint16_t> sizes;
      for (const json &v : s["MemoryDeviceSizes"]) {
        if (!v.is_number_unsigned() || v.get<uint64_t>() > 0xFFFF)
          return r.Fail("Smbios.MemoryDeviceSizes: 16-bit size fields, 0 to 65535");
        sizes.push_back(static_cast<uint16_t>(v.get<uint64_t>()));
      }
      out->MemoryDeviceSizes = sizes;
    }
  }
  if (!r.Bool(doc, "RuntimeRegions", &out->RuntimeRegions, "")) return false;
  if (!r.Bool(doc, "Graphics", &out->Graphics, "")) return false;
  if (doc.contains("FirmwareFiles") && !ReadFirmwareFiles(r, doc["FirmwareFiles"], out)) return false;
  if (doc.contains("Network")) {
    const json &n = doc["Network"];
    if (!r.Object(n, "Network")) return false;
    r.CheckKeys(n, "Network.", {"Tree"});
    if (!r.String(n, "Tree", &out->NetworkTree, "Network.")) return false;
    if (out->NetworkTree.empty()) return r.Fail("Network: a Tree to serve");
  }
  if (out->BootNetwork && out->NetworkTree.empty()) return r.Fail("Boot.Network: the machine has no Network device");
  if (!out->Disks.empty() && out->BootDisk >= out->Disks.size()) return r.Fail("Boot.Disk: no such disk");
  return true;
}

bool ReadMachineFile(const std::string &path, MachineDescription *out, std::string *error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error) *error = "cannot read " + path;
    return false;
  }
  std::stringstream text;
  text << in.rdbuf();
  std::string why;
  if (!ParseMachineDescription(text.str(), out, &why)) {
    if (error) *error = path + ": " + why;
    return false;
  }
  for (const std::string &w : out->Warnings) std::fprintf(stderr, "simfw: %s: %s\n", path.c_str(), w.c_str());
  return true;
}

// Only the processor comes from the description at this stage, because Reset is what sets it up.
// The result goes to simfw::Reset before BuildMachine, which adds the rest to the machine Reset
// has made.
simfw::MachineConfig MachineConfigFor(const MachineDescription &description, const simfw::MachineConfig &base) {
  simfw::MachineConfig config = base;
  config.processor = description.Processor;
  return config;
}

namespace {

// True when the volume holds `path` (opened the way the loader would open it).
bool VolumeHolds(HostDirectoryVolume &volume, const std::u16string &path) {
  EFI_FILE_PROTOCOL *root = nullptr, *file = nullptr;
  if (volume.FileSystem.Protocol.OpenVolume(&volume.FileSystem.Protocol, &root) != EFI_SUCCESS) return false;
  // Asks the volume's own file protocol, so its path rules decide. Only a successful open yields a
  // file to close; the root is closed either way.
  bool found = root->Open(root, &file, path.c_str(), EFI_FILE_MODE_READ, 0) == EFI_SUCCESS;
  if (found) file->Close(file);
  root->Close(root);
  return found;
}

// A reply the boot server gave, kept beside the served files; empty when there is none.
std::vector<uint8_t> ReadReply(const std::string &tree, const char *name) {
  std::ifstream in(tree + "/" + name, std::ios::binary);
  if (!in) return {};
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The device has to be installed before its network-boot information, because the install is what
// sets Handle. The machine takes ownership first, so the object the firmware points at outlives
// this function.
bool BuildNetworkDevice(const std::string &tree, SimMachine *m, std::string *error) {
  m->Network = SimLoadFileDeviceCreate(tree, "net0", error);
  if (!m->Network) return false;
  if (EFI_ERROR(SimLoadFileDeviceInstall(simfw::BootServices(), m->Network.get())))
    return (*error = "cannot install the network device"), false;
  if (EFI_ERROR(simfw::InstallNetBootInfo(m->Network->Handle, ReadReply(tree, "dhcp-response.bin"),
                                          ReadReply(tree, "bsdp-response.bin"))))
    return (*error = "cannot install the network-boot information"), false;
  return true;
}

}  // namespace

// The volume that holds a machine's firmware files.
constexpr EFI_GUID kMachineFirmwareVolume = {0x7E1A5C3D, 0x2B4F, 0x4E6A, {0x91, 0x0C, 0x5D, 0x3E, 0x8F, 0x27, 0x6B, 0x14}};

bool BuildMachine(const MachineDescription &d, SimMachine *m, std::string *error) {
  std::string ignored;
  if (!error) error = &ignored;
  EFI_BOOT_SERVICES *bs = simfw::BootServices();
  m->Description = d;
  if (!d.NetworkTree.empty() && !BuildNetworkDevice(d.NetworkTree, m, error)) return false;
  if (d.BootNetwork) m->BootDevice = m->Network->Handle;
  HostDirectoryVolume *boot_volume = nullptr;
  for (size_t i = 0; i < d.Disks.size(); i++) {
    const MachineDiskSpec &spec = d.Disks[i];
    std::string name = "disk" + std::to_string(i);
    auto storage = SimDiskOpenImage(spec.Image, name, false, error);
    if (!storage) return false;
    auto disk = SimBlockDeviceCreate(storage, name, 0, 0, false);
    disk->DevicePath = SimSataDiskDevicePath(static_cast<uint16_t>(i));
    if (EFI_ERROR(SimBlockDeviceInstall(bs, disk.get()))) return (*error = "cannot install " + name), false;
    if (i == 0 && EFI_ERROR(simfw::InstallHibernateBlockReader(disk.get()))) return (*error = "cannot install the hibernation block reader"), false;
    GptTable table;
    size_t first_child = m->Partitions.size();
    if (EFI_ERROR(GptCreatePartitions(bs, *disk, &table, &m->Partitions)))
      return (*error = "cannot install the partitions of " + name), false;
    for (const MachinePartitionSpec &p : spec.Partitions) {
      SimBlockDevice *child = nullptr;
      const GptPartitionRecord *record = nullptr;
      for (size_t k = first_child; k < m->Partitions.size(); k++)
        if (m->Partitions[k]->Name == name + "p" + std::to_string(p.Number)) child = m->Partitions[k].get();
      for (const GptPartitionRecord &r : table.Partitions)
        if (r.Number == p.Number) record = &r;
      if (!child || !record) return (*error = name + " has no partition " + std::to_string(p.Number)), false;
      if (p.Tree.empty()) continue;
      auto volume = HostDirectoryFsCreate(p.Tree, child->Name, error);
      if (!volume) return false;
      volume->Label = record->Name;
      volume->VolumeSize = (child->Media.LastBlock + 1) * kSimBlockSize;
      if (EFI_ERROR(HostDirectoryFsInstall(bs, volume.get(), &child->Handle)))
        return (*error = "cannot install the file system of " + child->Name), false;
      bool on_boot_disk = i == d.BootDisk && !d.BootNetwork;
      if (on_boot_disk && (d.BootPartition == p.Number || (d.BootPartition == 0 && !boot_volume && VolumeHolds(*volume, d.BootPath)))) {
        boot_volume = volume.get();
        m->BootDevice = child->Handle;
      }
      m->Volumes.push_back(std::move(volume));
    }
    // A boot partition without a tree: the loader still starts from its handle (for a raw or network volume).
    if (i == d.BootDisk && !m->BootDevice && d.BootPartition && !d.BootNetwork)
      for (size_t k = first_child; k < m->Partitions.size(); k++)
        if (m->Partitions[k]->Name == name + "p" + std::to_string(d.BootPartition)) m->BootDevice = m->Partitions[k]->Handle;
    m->Tables.push_back(std::move(table));
    m->Disks.push_back(std::move(disk));
  }
  if (!d.Disks.empty() && !m->BootDevice) {
    *error = d.BootPartition ? "disk " + std::to_string(d.BootDisk) + " has no partition " + std::to_string(d.BootPartition)
                             : "no volume on disk " + std::to_string(d.BootDisk) + " holds " + simfw::Utf16ToUtf8(d.BootPath);
    return false;
  }

  if (d.Graphics) {
    m->Display = SimFrameBufferCreate(d.DisplayWidth, d.DisplayHeight, error);
    if (!m->Display) return false;
    if (EFI_ERROR(SimFrameBufferInstall(bs, m->Display.get()))) return (*error = "cannot install the display"), false;
  }

  for (const MachineVariableSpec &v : d.Variables) {
    if (v.Delete) simfw::RemoveVariable(v.Namespace, v.Name);
    else simfw::PutVariable(v.Namespace, v.Name, v.Attributes, v.Data);
  }
  // As the maker's firmware does for a panel of that density; a "UIScale" the machine gives stays.
  const UINT8 scale = DisplayDensityScale(d.DisplayWidth, d.DisplayHeight);
  if (m->Display && scale > 1 && !simfw::FindVariable(kOrvelFirmwareVariableGuid, u"UIScale"))
    simfw::PutVariable(kOrvelFirmwareVariableGuid, u"UIScale", kUIScaleAttributes, {scale});

  simfw::MakerProtocolsConfig maker;
  maker.console_mode = d.ConsoleMode == 2 ? EfiConsoleControlScreenText : EfiConsoleControlScreenGraphics;
  simfw::InstallMakerProtocols(maker);
  if (d.Typing.empty()) {
    if (EFI_ERROR(simfw::InstallHeldKeys(d.HeldModifiers, d.HeldUsages))) return (*error = "cannot install the key state"), false;
  } else {
    // A live keyboard: the keys held at power-on, then the typing.
    std::vector<simfw::KeyStateStep> steps = {{0, d.HeldModifiers, d.HeldUsages}};
    steps.insert(steps.end(), d.Typing.begin(), d.Typing.end());
    if (EFI_ERROR(simfw::InstallScriptedKeyState())) return (*error = "cannot install the key state"), false;
    simfw::ScriptKeyState(steps);
    simfw::ScriptKeys(d.TypedStrokes);
  }
  if (d.BackgroundColor && EFI_ERROR(InstallUiTheme(bs, *d.BackgroundColor)))
    return (*error = "cannot install the theme"), false;
  if (d.RecoveryPolicy && EFI_ERROR(InstallRecoveryPolicy(bs, *d.RecoveryPolicy)))
    return (*error = "cannot install the recovery policy"), false;
  if (d.TpmFailFrom && EFI_ERROR(simfw::InstallTcg2(*d.TpmFailFrom))) return (*error = "cannot install the TPM"), false;
  if (EFI_ERROR(InstallOsInfo(bs))) return (*error = "cannot install the OS-information protocol"), false;
  if (EFI_ERROR(simfw::InstallSmcIo(d.Smc))) return (*error = "cannot install the SMC"), false;
  for (const auto &change : d.SmcSchedule) {
    simfw::ScheduleAt(change.AtMs * 1000000, [values = change.Values] {
      for (const auto &[key, value] : values) simfw::SetSmcValue(key, value);
    });
  }
  if (EFI_ERROR(simfw::InstallAudio())) return (*error = "cannot install the audio devices"), false;
  if (EFI_ERROR(simfw::InstallAcpiTables(d.Acpi))) return (*error = "cannot install the ACPI tables"), false;
  if (d.AcpiWorkArea && !InstallAcpiWorkArea(*d.AcpiWorkArea)) return (*error = "cannot place the ACPI variable"), false;
  if (!d.RuntimeRegions) {
    gMapWithRuntime = bs->GetMemoryMap;
    bs->GetMemoryMap = MapWithoutRuntime;
  }
  simfw::SmbiosTablesConfig smbios;
  if (d.Board) smbios.board_id = *d.Board;
  if (d.MemoryDeviceSizes) {
    smbios.memory.clear();
    for (size_t i = 0; i < d.MemoryDeviceSizes->size(); i++) {
      simfw::SmbiosMemoryDeviceConfig device;
      device.size = (*d.MemoryDeviceSizes)[i];
      device.locator = "DIMM" + std::to_string(i);
      smbios.memory.push_back(device);
    }
  }
  if (EFI_ERROR(simfw::InstallSmbiosTables(smbios))) return (*error = "cannot install the SMBIOS tables"), false;
  if (EFI_ERROR(simfw::InstallDataHub())) return (*error = "cannot install the data hub"), false;
  if (EFI_ERROR(simfw::InstallDeviceProperties())) return (*error = "cannot install the device properties"), false;
  if (EFI_ERROR(simfw::InstallImageConversion()) || EFI_ERROR(simfw::InstallConsoleConnect()) ||
      EFI_ERROR(simfw::InstallGraphicsConfig()) || EFI_ERROR(simfw::InstallEdidActive(simfw::MakeEdid(0x4C2D, 0x0A31, 0))))
    return (*error = "cannot install the display protocols"), false;
  EFI_HANDLE hash = nullptr;
  if (EFI_ERROR(InstallSha1HashService(bs, &hash))) return (*error = "cannot install the hash service"), false;
  // An older event protocol, as on the companion: the loader then polls the input devices itself.
  if (EFI_ERROR(simfw::InstallFirmwareEventProtocol(6))) return (*error = "cannot install the event protocol"), false;
  if (!d.FirmwareFiles.empty() && !simfw::InstallFirmwareVolume(kMachineFirmwareVolume, d.FirmwareFiles))
    return (*error = "cannot install the firmware files"), false;
  return true;
}

// BuildMachine does not call this, so the caller decides when the counting begins. Armed after the
// build, the faults fall on the loader's calls and not on the reads and allocations of the build
// itself.
void ArmMachineFaults(const MachineDescription &d) {
  for (const MachineFaultSpec &f : d.Faults) {
    if (f.Kind == "AllocatePages") simfw::FailAllocatePages(f.Nth, f.Count);
    else if (f.Kind == "AllocatePool") simfw::FailAllocatePool(f.Nth, f.Count);
    else if (f.Kind == "Read") SimFailNthRead(f.Nth, f.Count);
    else if (f.Kind == "ExitBootServices") simfw::FailExitBootServices(f.Count);
    else if (f.Kind == "SetVariable") simfw::FailSetVariable(f.Name, EFI_DEVICE_ERROR, f.Count, f.Nth);
    else if (f.Kind == "GetVariable") simfw::FailGetVariable(f.Nth, f.Count);
  }
}
