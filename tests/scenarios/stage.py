#!/usr/bin/python3
"""Turns a scenario directory into a machine: disk images, FAT trees and the machine description.

    stage.py --target sim|qemu --work DIR [--host-build B] [--efi-build E] [--companion FILE] SCENARIO_DIR

For simfw it writes DIR/machine.json (what simfw-run reads); for QEMU it puts the companion at
\\EFI\\BOOT\\BOOTX64.EFI and the machine description at \\EFI\\velmar\\machine.plist on the boot disk's ESP.
The formats are described in tests/scenarios/README.md.
"""
import argparse
import copy
import dataclasses
import json
import os
import pathlib
import plistlib
import shutil
import subprocess
import sys
import types
import uuid

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools" / "mkdisk"))
sys.path.insert(0, str(ROOT / "tools" / "settings"))
import mkdisk  # noqa: E402
import settings  # noqa: E402

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import companion_driver  # noqa: E402

GLOBAL_VARIABLE_GUID = "8be4df61-93ca-11d2-aa0d-00e098032b8c"
MAKER_NAMESPACES = {"firmware": "kOrvelFirmwareVariableGuid", "boot": "kOrvelBootVariableGuid",
                    "unlock": "kOrvelUnlockVariableGuid"}
DEFAULT_BOOT_PATH = "\\System\\Library\\CoreServices\\quarn.efi"
COMPANION_PATH = "EFI/BOOT/BOOTX64.EFI"
MACHINE_PLIST_PATH = "EFI/velmar/machine.plist"
# A network boot's server: the directory simfw's load-file device serves, and QEMU's TFTP root; and the loader's
# path there. On QEMU the firmware's PXE boot fetches the companion from it as the DHCP reply's boot file.
NETWORK_DIRECTORY = "tftp"
NETWORK_BOOT_FILE = COMPANION_PATH
DEFAULT_NETWORK_BOOT_PATH = "\\quarn.efi"
DISK_BUSES = {"ahci", "nvme"}
DEFAULT_DISKS = [{"SizeMiB": 128, "Partitions": [
    {"Name": "EFI", "Type": "esp", "SizeMiB": 40},
    {"Name": "Velmar HD", "Type": "booter", "SizeMiB": 64,
     "Files": {"System/Library/CoreServices/quarn.efi": {"Build": "quarn.efi"}}}]}]
# simfw runs the host build of the loader in-process; the file on its volume only has to exist.
SIM_PLACEHOLDER = b"MZ placeholder: simfw runs the host build of this image\n"

MACHINE_KEYS = {"Disks", "Boot", "Variables", "SMC", "HeldKeys", "ConsoleMode", "BackgroundColor",
                "RecoveryPolicy", "Board", "Processor", "Display", "Faults", "Network", "FirmwareFiles",
                "Acpi", "Smbios", "RuntimeRegions", "SmcSchedule", "Typing", "Tpm", "NetworkHolds", "Graphics", "SecureBoot",
                "EventProtocolRevision", "ReportVariables", "CompanionDriver", "GammaHolds", "Icount",
                "ReportVariablesAtStart"}
SIM_ONLY_KEYS = {"Processor", "Faults", "Acpi", "Smbios", "RuntimeRegions", "Typing"}
SCENARIO_KEYS = MACHINE_KEYS | {"Description", "Targets", "Expect", "TimeLimit", "Generate", "Input"}
# Tools a scenario's Generate block may run: each takes --out DIR and writes DIR/system.json.
GENERATORS = {"encdisk": ROOT / "tools" / "encdisk" / "encdisk.py",
              "sleepimage": ROOT / "tools" / "sleepimage" / "sleepimage.py"}
GENERATED_DIR = "gen"
PYTHON = "/usr/bin/python3"
TARGETS = ("sim", "qemu")


class ScenarioError(Exception):
    pass


@dataclasses.dataclass
class Variable:
    namespace: str       # as the scenario wrote it
    guid: str            # GUID text
    name: str
    attributes: int
    kind: str            # "Data", "String" or "Delete"
    data: bytes | None   # the stored bytes; None for Delete
    text: str | None     # the String as written


@dataclasses.dataclass
class StagedDisk:
    image: str
    layout: "mkdisk.DiskLayout"
    bus: str = "ahci"    # QEMU only: "nvme" puts the disk on an NVMe controller of its own


@dataclasses.dataclass
class Staged:
    target: str
    work: str
    disks: list
    boot: dict           # Disk, Partition, Path, Options
    machine_file: str    # machine.json (sim) or machine.plist (qemu)
    notes: list          # what the target leaves out, for people
    board: str = None    # board identifier in SMBIOS type 2 (QEMU gets it through -smbios)
    hypervisor: bool = None  # the processor's hypervisor bit, when the scenario sets it (QEMU: -cpu max,hypervisor=)
    tpm: bool = False    # a TPM 2.0 (QEMU: swtpm on a CRB interface; simfw: its TCG2 protocol)
    network: str = None  # a network boot: the server's directory (QEMU's TFTP root)
    holds: list = None   # a network boot's NetworkHolds, checked
    graphics: bool = True    # False: no graphics output (QEMU: -vga none; simfw: no frame buffer)
    secure_boot: bool = False  # QEMU: OVMF's Secure Boot firmware (tests/e2e/qemu.py)
    tpm_stop_after: str = None  # QEMU: swtpm is stopped once this serial text shows
    screen_size: tuple = None  # QEMU: the standard VGA's preferred mode, when the scenario gives a Display
    icount: int = None  # QEMU: the guest's clock counts instructions (2**icount ns each), not host time


# Secure Boot. On QEMU the firmware enforces it (OVMF's Secure Boot build) and the disk carries the signed
# builds of the loader and the companion; on simfw the global "SecureBoot" variable says it is on, as the
# firmware's own would (boot-service and runtime access, not stored).
SIGNED_BUILDS = {"quarn.efi": "quarn.signed.efi", "bootx64.efi": "BOOTX64.signed.efi"}
SECURE_BOOT_VARIABLE = Variable("global", GLOBAL_VARIABLE_GUID, "SecureBoot", 6, "Data", b"\x01", None)


def secure_boot_mode(scenario):
    """None, or the scenario's Secure Boot request: {"SignedLoader": bool}."""
    value = scenario.get("SecureBoot", False)
    if value is False:
        return None
    if value is True:
        return {"SignedLoader": True}
    if isinstance(value, dict) and set(value) <= {"SignedLoader"} and isinstance(value.get("SignedLoader", True), bool):
        return {"SignedLoader": value.get("SignedLoader", True)}
    raise ScenarioError('SecureBoot: true, or {"SignedLoader": false} to put the unsigned loader on the disk')


def signing_key():
    """The private key the test kernel's caches are signed with: VELMAR_KERNEL_CACHE_SIGNING_KEY, or the
    development key every build trusts by default."""
    return os.environ.get("VELMAR_KERNEL_CACHE_SIGNING_KEY") or str(ROOT / "build" / "keys" / "kernelcache-dev.key")


def signature_resolver(resolve):
    """Two file specs for signed files: {"SignatureOf": SPEC} is the detached signature of SPEC's bytes under
    signing_key(); {"Build": NAME, "ChangeByte": OFFSET} is a built file with that byte changed (XOR 1), as if
    it had been altered after it was signed."""
    def resolved(spec):
        if isinstance(spec, dict) and set(spec) == {"SignatureOf"}:
            sys.path.insert(0, str(ROOT / "tools" / "signkeys"))
            import signkeys
            try:
                return signkeys.sign_bytes(signkeys.load_private(signing_key()), resolved(spec["SignatureOf"]))
            except (signkeys.SigningKeyError, OSError) as e:
                raise ScenarioError(f"SignatureOf: {e}") from None
        if isinstance(spec, dict) and set(spec) == {"Build", "ChangeByte"}:
            data = bytearray(resolve({"Build": spec["Build"]}))
            offset = _int(spec["ChangeByte"], "ChangeByte", high=max(len(data) - 1, 0))
            if not data:
                raise ScenarioError(f"ChangeByte: {spec['Build']} is empty")
            data[offset] ^= 1
            return bytes(data)
        return resolve(spec)
    return resolved


def secure_boot_resolver(resolve, mode):
    """On QEMU with Secure Boot: {"Build": "quarn.efi"} names the signed loader unless the scenario asks for the
    unsigned one."""
    def signed(spec):
        if mode["SignedLoader"] and isinstance(spec, dict) and set(spec) == {"Build"}:
            name = SIGNED_BUILDS.get(str(spec["Build"]).lower())
            if name:
                return resolve({"Build": name})
        return resolve(spec)
    return signed


def companion_file(companion, efi_build, secure_boot):
    """The file QEMU's firmware starts: the one given, else the efi build's companion (signed with Secure Boot)."""
    built = SIGNED_BUILDS["bootx64.efi"] if secure_boot else "BOOTX64.EFI"
    path = pathlib.Path(companion) if companion else (pathlib.Path(efi_build) / built if efi_build else None)
    if path is None or not path.is_file():
        raise ScenarioError(f"no companion at {path} (build the efi preset, or give --efi-build)")
    return path


def load_scenario(scenario_dir):
    path = pathlib.Path(scenario_dir) / "scenario.json"
    try:
        scenario = json.loads(path.read_text())
    except FileNotFoundError:
        raise ScenarioError(f"no {path}") from None
    except ValueError as e:
        raise ScenarioError(f"{path}: {e}") from None
    if not isinstance(scenario, dict):
        raise ScenarioError(f"{path}: not a JSON object")
    unknown = sorted(set(scenario) - SCENARIO_KEYS)
    if unknown:
        raise ScenarioError(f"{path}: unknown keys {', '.join(unknown)}")
    if not isinstance(scenario.get("Expect"), dict):
        raise ScenarioError(f"{path}: Expect (a dict) is required")
    targets = scenario.get("Targets", list(TARGETS))
    if not isinstance(targets, list) or any(t not in TARGETS for t in targets):
        raise ScenarioError(f"{path}: Targets is a list of {TARGETS}")
    return scenario


def namespace_guid(namespace):
    """GUID text (lower case) for `global`, `firmware`, `boot`, `unlock` or a GUID given as text."""
    if namespace == "global":
        return GLOBAL_VARIABLE_GUID
    if namespace in MAKER_NAMESPACES:
        return str(settings.guid(MAKER_NAMESPACES[namespace]))
    try:
        return str(uuid.UUID(str(namespace)))
    except ValueError:
        raise ScenarioError(f"unknown variable namespace {namespace!r}") from None


def firmware_files(scenario, resolve):
    """[(GUID text, bytes)] of the scenario's FirmwareFiles: each names its file by "Guid" (GUID text or a
    settings name such as kOrvelPointerCursorPictureGuid) or by "Name" (the firmware's name GUID of that name)
    and gives its bytes as a file spec under "File"."""
    entries = scenario.get("FirmwareFiles", [])
    if not isinstance(entries, list):
        raise ScenarioError("FirmwareFiles: a list of {Guid or Name, File}")
    out = []
    for i, e in enumerate(entries):
        if not isinstance(e, dict) or set(e) - {"Guid", "Name", "File"} or ("Guid" in e) == ("Name" in e) or "File" not in e:
            raise ScenarioError(f"FirmwareFiles[{i}]: one of Guid and Name, and File")
        if "Name" in e:
            guid = settings.name_guid(str(e["Name"]).encode("utf-8"))
        elif str(e["Guid"]) in settings.guids:
            guid = settings.guid(str(e["Guid"]))
        else:
            try:
                guid = uuid.UUID(str(e["Guid"]))
            except ValueError:
                raise ScenarioError(f"FirmwareFiles[{i}].Guid: not a GUID: {e['Guid']!r}") from None
        out.append((str(guid), resolve(e["File"])))
    return out


def _hex_bytes(text, what):
    try:
        return bytes.fromhex(str(text))
    except ValueError:
        raise ScenarioError(f"{what}: not a hex string: {text!r}") from None


def _int(value, what, low=0, high=(1 << 64) - 1):
    if not isinstance(value, int) or isinstance(value, bool) or not low <= value <= high:
        raise ScenarioError(f"{what}: an integer in [{low}, {high}], not {value!r}")
    return value


def variables(scenario):
    """The scenario's variables, checked, in order."""
    out = []
    for i, v in enumerate(scenario.get("Variables", [])):
        what = f"Variables[{i}]"
        if not isinstance(v, dict) or not isinstance(v.get("Name"), str) or not v["Name"]:
            raise ScenarioError(f"{what}: a dict with a Name")
        values = [k for k in ("Data", "String", "Delete") if k in v]
        if len(values) != 1:
            raise ScenarioError(f"{what}: exactly one of Data, String, Delete")
        if set(v) - {"Namespace", "Name", "Attributes", "Data", "String", "Delete"}:
            raise ScenarioError(f"{what}: unknown keys {sorted(set(v) - {'Namespace', 'Name', 'Attributes'})}")
        namespace = v.get("Namespace", "global")
        attributes = _int(v.get("Attributes", 7), f"{what}.Attributes", high=0xFFFFFFFF)
        kind, = values
        text = None
        if kind == "Data":
            data = _hex_bytes(v["Data"], f"{what}.Data")
        elif kind == "String":
            if not isinstance(v["String"], str):
                raise ScenarioError(f"{what}: String must be a string")
            text = v["String"]
            data = text.encode("utf-8")
        else:
            if v["Delete"] is not True:
                raise ScenarioError(f"{what}: Delete must be true")
            data = None
        out.append(Variable(namespace, namespace_guid(namespace), v["Name"], attributes, kind, data, text))
    return out


def smc_values(scenario):
    smc = scenario.get("SMC", {})
    if not isinstance(smc, dict):
        raise ScenarioError("SMC: a dict of four-character keys")
    for key in smc:
        if len(key) != 4 or not key.isascii():
            raise ScenarioError(f"SMC: key {key!r} is not four characters")
    return {k: _hex_bytes(v, f"SMC.{k}") for k, v in smc.items()}


def smc_schedule(scenario):
    """SmcSchedule as (milliseconds, {key: bytes}) pairs in time order."""
    schedule = scenario.get("SmcSchedule", [])
    if not isinstance(schedule, list):
        raise ScenarioError("SmcSchedule: an array of {At, SMC}")
    out = []
    for i, entry in enumerate(schedule):
        if not isinstance(entry, dict) or not isinstance(entry.get("At"), (int, float)) or entry["At"] < 0:
            raise ScenarioError(f"SmcSchedule[{i}]: At (seconds, not negative) is required")
        out.append((int(round(entry["At"] * 1000)), smc_values({"SMC": entry.get("SMC", {})})))
    return sorted(out, key=lambda change: change[0])


def held_keys(scenario):
    keys = scenario.get("HeldKeys", {})
    if not isinstance(keys, dict) or set(keys) - {"Modifiers", "Usages"}:
        raise ScenarioError("HeldKeys: a dict with Modifiers and Usages")
    usages = keys.get("Usages", [])
    if not isinstance(usages, list):
        raise ScenarioError("HeldKeys.Usages: a list")
    return {"Modifiers": _int(keys.get("Modifiers", 0), "HeldKeys.Modifiers", high=0xFF),
            "Usages": [_int(u, "HeldKeys.Usages", high=0xFFFF) for u in usages]}


def _volume_path(path):
    return mkdisk.normalize_path(path).lower()


def resolve_boot(scenario, disks):
    boot = scenario.get("Boot", {})
    if not isinstance(boot, dict) or set(boot) - {"Disk", "Partition", "Path", "Options"}:
        raise ScenarioError("Boot: a dict of Disk, Partition, Path, Options")
    network = "Network" in scenario
    disk = 0 if network else _int(boot.get("Disk", 0), "Boot.Disk", high=len(disks) - 1)
    path = boot.get("Path", DEFAULT_NETWORK_BOOT_PATH if network else DEFAULT_BOOT_PATH)
    options = boot.get("Options", "")
    if not isinstance(path, str) or not isinstance(options, str):
        raise ScenarioError("Boot.Path and Boot.Options are strings")
    if network:
        # The loader comes from the network server; the disks, if any, are only attached.
        return {"Disk": 0, "Partition": 0, "Path": path, "Options": options, "Network": True}
    partitions = disks[disk].get("Partitions", [])
    if "Partition" in boot:
        number = _int(boot["Partition"], "Boot.Partition", low=1, high=max(1, len(partitions)))
    else:
        wanted = _volume_path(path)
        holders = [i + 1 for i, p in enumerate(partitions) if p.get("Type", "fat") in mkdisk.FAT_KINDS
                   and wanted in {_volume_path(f) for f in (p.get("Files") or {})}]
        # The first FAT volume after the ESP that holds the loader; the ESP itself only when nothing else does.
        others = [n for n in holders if partitions[n - 1].get("Type", "fat") != "esp"]
        if not holders:
            raise ScenarioError(f"no FAT volume on disk {disk} holds {path}; give Boot.Partition")
        number = (others or holders)[0]
    return {"Disk": disk, "Partition": number, "Path": path, "Options": options}


def file_resolver(scenario_dir, target, host_build, efi_build):
    inline_or_source = mkdisk.file_resolver(scenario_dir)

    def resolve(spec):
        if isinstance(spec, dict) and set(spec) == {"Build"}:
            name = str(spec["Build"])
            if target == "sim" and name.lower().endswith(".efi"):
                real = pathlib.Path(efi_build) / name if efi_build else None
                return real.read_bytes() if real and real.is_file() else SIM_PLACEHOLDER
            order = [efi_build, host_build] if target == "qemu" else [host_build, efi_build]
            for d in order:
                if d and (pathlib.Path(d) / name).is_file():
                    return (pathlib.Path(d) / name).read_bytes()
            raise ScenarioError(f"build file {name!r} not found in {[d for d in order if d]}")
        return inline_or_source(spec)
    return resolve


def _rebase_sources(value, base):
    """The generated description's Source specs read now (they name files of the tool's output directory)."""
    if isinstance(value, list):
        return [_rebase_sources(v, base) for v in value]
    if not isinstance(value, dict):
        return value
    if set(value) == {"Source"}:
        path = (base / str(value["Source"])).resolve()
        if base not in path.parents or not path.is_file():
            raise ScenarioError(f"generated Source {value['Source']!r} is not a file of {base}")
        return {"Bytes": path.read_bytes()}
    return {k: _rebase_sources(v, base) for k, v in value.items()}


def generate(scenario, scenario_dir, work, target="sim", host_build=None):
    """Runs the scenario's Generate tool and returns the scenario with the machine it made: its Disks (with
    the block's Files added to the partitions they name), its Variables before the scenario's own, its SMC
    values under the scenario's own. A scenario without Generate comes back as it is. The tool learns the target
    and the host build (for files it embeds) from VELMAR_GENERATE_TARGET and VELMAR_HOST_BUILD."""
    block = scenario.get("Generate")
    if block is None:
        return scenario
    if not isinstance(block, dict) or set(block) - {"Tool", "Args", "Files"} or block.get("Tool") not in GENERATORS:
        raise ScenarioError(f"Generate: a dict of Tool (one of {sorted(GENERATORS)}), Args, Files")
    args = block.get("Args", [])
    files = block.get("Files", {})
    if not isinstance(args, list) or not all(isinstance(a, str) for a in args):
        raise ScenarioError("Generate.Args: a list of strings")
    if not isinstance(files, dict) or not all(isinstance(f, dict) for f in files.values()):
        raise ScenarioError("Generate.Files: partition name to a dict of files")
    if "Disks" in scenario:
        raise ScenarioError("Generate makes the disks; add files to them with Generate.Files instead of Disks")
    out = work / GENERATED_DIR
    if out.exists():
        shutil.rmtree(out)
    out.mkdir(parents=True)
    # Relative paths in Args name files of the scenario directory.
    cmd = [PYTHON, str(GENERATORS[block["Tool"]]), "--out", str(out)] + args
    env = dict(os.environ, VELMAR_GENERATE_TARGET=target)
    if host_build:
        env["VELMAR_HOST_BUILD"] = str(pathlib.Path(host_build).resolve())
    proc = subprocess.run(cmd, cwd=scenario_dir, capture_output=True, text=True, env=env)
    if proc.returncode != 0:
        raise ScenarioError(f"Generate: {block['Tool']} failed ({proc.returncode}): {proc.stderr.strip()}")
    try:
        made = json.loads((out / "system.json").read_text())
    except (OSError, ValueError) as e:
        raise ScenarioError(f"Generate: {block['Tool']} wrote no readable system.json ({e})") from None
    disks = _rebase_sources(made.get("Disks"), out.resolve())
    if not isinstance(disks, list) or not disks:
        raise ScenarioError(f"Generate: {block['Tool']} made no disks")
    for name, added in files.items():
        holders = [p for d in disks for p in d.get("Partitions", []) if p.get("Name") == name]
        if len(holders) != 1:
            raise ScenarioError(f"Generate.Files: {len(holders)} generated partitions are named {name!r}, not one")
        holders[0].setdefault("Files", {}).update(added)
    merged = dict(scenario)
    merged["Disks"] = disks
    merged["Variables"] = list(made.get("Variables", [])) + list(scenario.get("Variables", []))
    merged["SMC"] = dict(made.get("SMC", {}), **scenario.get("SMC", {}))
    made_files = _rebase_sources(made.get("FirmwareFiles", []), out.resolve())
    if made_files or "FirmwareFiles" in scenario:
        merged["FirmwareFiles"] = list(made_files) + list(scenario.get("FirmwareFiles", []))
    return merged


def _clean_work(work):
    """Removes what an earlier staging left, and only that."""
    work.mkdir(parents=True, exist_ok=True)
    for f in list(work.glob("disk*.img")) + [work / n for n in ("machine.json", "machine.plist", "report.json")]:
        f.unlink(missing_ok=True)
    for d in work.glob("disk*-p*"):
        if d.is_dir():
            shutil.rmtree(d)


def machine_plist(scenario, boot, variable_list, files=None):
    """The companion's description of the machine (keys as the companion reads them); files as
    firmware_files gives them."""
    plist = {"Boot": {"Partition": boot["Partition"], "Path": boot["Path"], "Options": boot["Options"]}}
    if files:
        plist["FirmwareFiles"] = [{"Guid": g, "Data": b} for g, b in files]
    if boot.get("Network"):
        plist["Boot"]["Network"] = True
        holds = network_holds(scenario)
        if holds:
            plist["Boot"]["NetworkHolds"] = [h["Before"] if "Before" in h else {"During": h["During"]} for h in holds]
    if variable_list:
        plist["Variables"] = []
        for v in variable_list:
            # The namespace stays as written: the companion maps the names with the GUIDs it was built with.
            entry = {"Namespace": v.namespace, "Name": v.name, "Attributes": v.attributes}
            entry[v.kind] = {"Data": v.data, "String": v.text, "Delete": True}[v.kind]
            plist["Variables"].append(entry)
    smc = smc_values(scenario)
    if smc:
        plist["SMC"] = smc
    schedule = smc_schedule(scenario)
    if schedule:
        plist["SMCSchedule"] = [{"At": ms, "SMC": values} for ms, values in schedule]
    if "HeldKeys" in scenario:
        plist["HeldKeys"] = held_keys(scenario)
    for key in ("ConsoleMode", "BackgroundColor", "RecoveryPolicy", "Board", "EventProtocolRevision", "GammaHolds",
                "ReportVariablesAtStart"):
        if key in scenario:
            plist[key] = scenario[key]
    if scenario.get("ReportVariables"):
        plist["ReportAtExit"] = [{"Namespace": v.get("Namespace", "global"), "Name": v["Name"]}
                                 for v in scenario["ReportVariables"]]
    plist.update(companion_driver.plist_keys(scenario))
    return plist


def machine_json(scenario, staged_disks, boot, variable_list, files=None, network_tree=None):
    machine = {
        "Disks": [{"Image": d.image,
                   "Partitions": [dict({"Number": p.number}, **({"Tree": p.tree} if p.tree else {}))
                                  for p in d.layout.partitions]} for d in staged_disks],
        "Boot": boot,
        # Every value reaches simfw as Data (a String as its bytes) or as Delete.
        "Variables": [dict({"Namespace": v.guid, "Name": v.name, "Attributes": v.attributes},
                           **({"Delete": True} if v.data is None else {"Data": v.data.hex()}))
                      for v in variable_list],
        "SMC": {k: v.hex() for k, v in smc_values(scenario).items()},
        "SmcSchedule": [{"AtMs": ms, "SMC": {k: v.hex() for k, v in values.items()}}
                        for ms, values in smc_schedule(scenario)],
        "HeldKeys": held_keys(scenario),
        "ConsoleMode": scenario.get("ConsoleMode", 1),
    }
    for key in ("BackgroundColor", "RecoveryPolicy", "Board"):
        if key in scenario:
            machine[key] = scenario[key]
    machine["Processor"] = scenario.get("Processor", {})
    machine["Display"] = scenario.get("Display", {"Width": 1024, "Height": 768})
    machine["Faults"] = scenario.get("Faults", [])
    if scenario.get("Tpm"):
        machine["Tpm"] = tpm_settings(scenario)
    for key in ("Acpi", "Smbios", "RuntimeRegions", "Typing", "Graphics"):  # simfw's tables, memory, keyboard, screen
        if key in scenario:
            machine[key] = scenario[key]
    if files:
        machine["FirmwareFiles"] = [{"Guid": g, "Data": b.hex()} for g, b in files]
    if network_tree:
        machine["Network"] = {"Tree": str(network_tree)}
    return machine


def tpm_settings(scenario):
    """simfw's view of the scenario's `Tpm`: true, or a dict whose `FailFrom` (simfw only) makes the Nth
    measurement and every later one fail with EFI_DEVICE_ERROR, and whose `StopAfter` (QEMU only: serial text)
    stops swtpm once the text shows."""
    tpm = scenario.get("Tpm")
    if tpm is True:
        return {"FailFrom": 0}
    if not isinstance(tpm, dict) or set(tpm) - {"FailFrom", "StopAfter"}:
        raise ScenarioError("Tpm: true, or a dict with FailFrom and StopAfter")
    if "StopAfter" in tpm and not (isinstance(tpm["StopAfter"], str) and tpm["StopAfter"]):
        raise ScenarioError("Tpm.StopAfter: the serial text after which the TPM goes away")
    return {"FailFrom": _int(tpm.get("FailFrom", 0), "Tpm.FailFrom", high=1 << 31)}


def network_holds(scenario):
    """The scenario's NetworkHolds, checked: each {"Before" or "During": served path, "Remove": [served paths],
    "Truncate": [served paths]}, as {"Before" or "During": path, "Remove": [...], "Truncate": [...]}."""
    holds = scenario.get("NetworkHolds", [])
    if holds and "Network" not in scenario:
        raise ScenarioError("NetworkHolds: only a network boot holds its transfers")
    if not isinstance(holds, list) or len(holds) > 4:
        raise ScenarioError("NetworkHolds: a list of at most 4 holds")
    out = []
    for i, hold in enumerate(holds):
        where = [k for k in ("Before", "During") if k in hold] if isinstance(hold, dict) else []
        if len(where) != 1 or set(hold) - {"Before", "During", "Remove", "Truncate"} or \
                not isinstance(hold[where[0]], str):
            raise ScenarioError(f"NetworkHolds[{i}]: a dict with Before or During (a served path), Remove, Truncate")
        lists = {k: hold.get(k, []) for k in ("Remove", "Truncate")}
        for key, names in lists.items():
            if not isinstance(names, list) or not all(isinstance(r, str) for r in names):
                raise ScenarioError(f"NetworkHolds[{i}].{key}: a list of served paths")
        try:
            out.append(dict({where[0]: mkdisk.normalize_path(hold[where[0]])},
                            **{k: [mkdisk.normalize_path(r) for r in names] for k, names in lists.items()}))
        except mkdisk.DiskError as e:
            raise ScenarioError(f"NetworkHolds[{i}]: {e}") from None
    return out


def stage_network_server(scenario, work, resolve, extra=None):
    """Writes the files of a network boot's server into WORK/tftp (and `extra`, {path: bytes}: the companion and
    its machine description on QEMU); returns the directory, or None for a boot from a disk."""
    served = scenario.get("Network")
    if served is None:
        return None
    if not isinstance(served, dict) or not served:
        raise ScenarioError("Network: a dict from served path to file spec, like a partition's Files")
    files = {}
    for name, spec in served.items():
        try:
            clean = mkdisk.normalize_path(name)
            files[clean] = spec
        except mkdisk.DiskError as e:
            raise ScenarioError(f"Network: {e}") from None
    taken = {f.lower() for f in files}
    for fixed in (extra or {}):
        if fixed.lower() in taken:
            raise ScenarioError(f"Network: the server's {fixed} is the harness's own on QEMU")
    # {"Sparse": N}: N zero bytes that take no room on the host, for a file too large to load.
    sparse = {name: spec["Sparse"] for name, spec in files.items() if isinstance(spec, dict) and set(spec) == {"Sparse"}}
    for name, size in sparse.items():
        _int(size, f"Network[{name!r}].Sparse")
        files[name] = {"Text": ""}
    tree = work / NETWORK_DIRECTORY
    try:
        resolved = mkdisk._resolve_files({"Name": "network", "Files": files}, resolve)
        resolved.update(extra or {})
        mkdisk._write_tree(types.SimpleNamespace(tree=str(tree), name="network server"), resolved)
    except mkdisk.DiskError as e:
        raise ScenarioError(f"Network: {e}") from None
    for name, size in sparse.items():
        os.truncate(tree / name, size)
    return tree


def _check_reported_variables(reported, key):
    """The variables the companion reports (at ExitBootServices, or at its start): at most 8 of
    {"Name", "Namespace"}, a name of 1 to 63 characters, a namespace that namespace_guid knows."""
    if not isinstance(reported, list) or len(reported) > 8 or not all(
            isinstance(v, dict) and set(v) <= {"Name", "Namespace"} and isinstance(v.get("Name"), str)
            and 0 < len(v["Name"]) < 64 for v in reported):
        raise ScenarioError(f"{key}: at most 8 of {{\"Namespace\", \"Name\"}} (a name of 1 to 63 characters)")
    for v in reported:
        namespace_guid(v.get("Namespace", "global"))


def _check_simple_keys(scenario):
    if scenario.get("ConsoleMode", 1) not in (1, 2):
        raise ScenarioError("ConsoleMode: 1 (graphics) or 2 (text)")
    if "BackgroundColor" in scenario:
        _int(scenario["BackgroundColor"], "BackgroundColor", high=0xFFFFFF)
    if "RecoveryPolicy" in scenario:
        _int(scenario["RecoveryPolicy"], "RecoveryPolicy", high=0xFFFFFFFF)
    if "EventProtocolRevision" in scenario:
        _int(scenario["EventProtocolRevision"], "EventProtocolRevision", low=7, high=0xFFFFFFFF)
    holds = scenario.get("GammaHolds", [])
    if not isinstance(holds, list) or len(holds) > 8:
        raise ScenarioError("GammaHolds: a list of at most 8 call numbers")
    for i, call in enumerate(holds):
        _int(call, f"GammaHolds[{i}]", low=1, high=0xFFFFFFFF)
    if "Icount" in scenario:
        _int(scenario["Icount"], "Icount", high=10)
    if isinstance(scenario.get("Display"), dict):
        for side in ("Width", "Height"):
            _int(scenario["Display"].get(side), f"Display.{side}", low=1, high=8192)
    if scenario.get("Tpm"):
        tpm_settings(scenario)
    for key in ("ReportVariables", "ReportVariablesAtStart"):
        _check_reported_variables(scenario.get(key, []), key)
    if "Board" in scenario and not (isinstance(scenario["Board"], str) and scenario["Board"].isprintable()
                                    and "," not in scenario["Board"]):
        raise ScenarioError("Board: a printable board identifier without commas")
    for key, kind in (("Processor", dict), ("Display", dict), ("Faults", list), ("Acpi", dict),
                      ("Smbios", dict), ("RuntimeRegions", bool), ("Typing", list), ("Graphics", bool)):
        if key in scenario and not isinstance(scenario[key], kind):
            raise ScenarioError(f"{key}: a {kind.__name__}")


def stage(scenario_dir, target, work, host_build=None, efi_build=None, companion=None, scenario=None):
    if target not in TARGETS:
        raise ScenarioError(f"target is one of {TARGETS}")
    scenario_dir = pathlib.Path(scenario_dir).resolve()
    scenario = scenario if scenario is not None else load_scenario(scenario_dir)
    work = pathlib.Path(work).resolve()
    _check_simple_keys(scenario)
    scenario = generate(scenario, scenario_dir, work, target, host_build)
    network = "Network" in scenario
    # A network boot has no disk unless it says so: everything comes from the server.
    disks = copy.deepcopy(scenario.get("Disks", [] if network else DEFAULT_DISKS))  # a copy we may add files to
    if not isinstance(disks, list) or not (disks or network) or not all(isinstance(d, dict) for d in disks):
        raise ScenarioError("Disks: a non-empty list of disk descriptions")
    boot = resolve_boot(scenario, disks)
    holds = network_holds(scenario)
    variable_list = variables(scenario)
    notes = []
    resolve = signature_resolver(file_resolver(scenario_dir, target, host_build, efi_build))
    firmware = firmware_files(scenario, resolve)
    secure_boot = secure_boot_mode(scenario)
    if secure_boot and target == "qemu":
        resolve = secure_boot_resolver(resolve, secure_boot)
    elif secure_boot:
        variable_list = [SECURE_BOOT_VARIABLE] + variable_list

    tpm = scenario.get("Tpm")
    if isinstance(tpm, dict):
        only = {"qemu": "FailFrom", "sim": "StopAfter"}[target]
        if only in tpm:
            notes.append(f"Tpm.{only} is not available on {'QEMU' if target == 'qemu' else 'simfw'} and is left out")
    network_tree = None
    if target == "qemu" and network:
        notes += [f"{k} is not available on QEMU and is left out" for k in sorted(SIM_ONLY_KEYS & set(scenario))]
        companion = companion_file(companion, efi_build, secure_boot)
        plist = plistlib.dumps(machine_plist(scenario, boot, variable_list, firmware), sort_keys=True)
        network_tree = stage_network_server(scenario, work, resolve,
                                            {COMPANION_PATH: companion.read_bytes(), MACHINE_PLIST_PATH: plist})
    elif target == "qemu":
        notes += [f"{k} is not available on QEMU and is left out" for k in sorted(SIM_ONLY_KEYS & set(scenario))]
        partitions = disks[boot["Disk"]].get("Partitions", [])
        esp = next((p for p in partitions if p.get("Type") == "esp"), None)
        if esp is None:
            raise ScenarioError(f"QEMU boots the companion from an ESP, and disk {boot['Disk']} has none")
        files = esp.setdefault("Files", {})
        taken = {_volume_path(f) for f in files}
        for fixed in (COMPANION_PATH, MACHINE_PLIST_PATH):
            if fixed.lower() in taken:
                raise ScenarioError(f"the ESP's {fixed} is the harness's own on QEMU")
        companion = companion_file(companion, efi_build, secure_boot)
        plist = plistlib.dumps(machine_plist(scenario, boot, variable_list, firmware), sort_keys=True)
        files[COMPANION_PATH] = {"Bytes": companion.read_bytes()}
        files[MACHINE_PLIST_PATH] = {"Bytes": plist}
        if companion_driver.wanted(scenario):
            driver = companion_driver.driver_file(efi_build)
            if driver is None:
                raise ScenarioError(f"CompanionDriver needs {companion_driver.DRIVER_BUILD} of the efi build")
            files[companion_driver.DRIVER_PATH] = {"Bytes": driver.read_bytes()}

    _clean_work(work)
    if target == "sim":
        network_tree = stage_network_server(scenario, work, resolve)
    staged_disks = []
    for i, desc in enumerate(disks):
        bus = desc.get("Bus", "ahci")
        if bus not in DISK_BUSES:
            raise ScenarioError(f"disk {i}: Bus is one of {', '.join(sorted(DISK_BUSES))}, not {bus!r}")
        if bus != "ahci" and target != "qemu":
            raise ScenarioError(f"disk {i}: Bus {bus!r} is QEMU's alone (add \"Targets\": [\"qemu\"])")
        image = work / f"disk{i}.img"
        try:
            layout = mkdisk.build(desc, image, lambda n, i=i: work / f"disk{i}-p{n}", resolve, disk_index=i)
        except mkdisk.DiskError as e:
            raise ScenarioError(f"disk {i}: {e}") from None
        staged_disks.append(StagedDisk(str(image), layout, bus))
    boot_partition = staged_disks[boot["Disk"]].layout.partitions if staged_disks else []
    if boot["Partition"] > len(boot_partition):
        raise ScenarioError(f"Boot.Partition {boot['Partition']} is not on disk {boot['Disk']}")

    if target == "sim":
        machine_file = work / "machine.json"
        machine_file.write_text(json.dumps(machine_json(scenario, staged_disks, boot, variable_list, firmware,
                                                        network_tree), indent=2) + "\n")
    else:
        machine_file = work / "machine.plist"
        machine_file.write_bytes(plist)
    return Staged(target, str(work), staged_disks, boot, str(machine_file), notes, scenario.get("Board"),
                  scenario.get("Processor", {}).get("Hypervisor"), bool(scenario.get("Tpm")),
                  network=str(network_tree) if network_tree else None, holds=holds,
                  graphics=scenario.get("Graphics", True),
                  secure_boot=secure_boot is not None and target == "qemu",
                  tpm_stop_after=scenario["Tpm"].get("StopAfter") if isinstance(scenario.get("Tpm"), dict) else None,
                  screen_size=(scenario["Display"]["Width"], scenario["Display"]["Height"])
                  if "Display" in scenario else None,
                  icount=scenario.get("Icount") if target == "qemu" else None)


def main(argv=None):
    ap = argparse.ArgumentParser(description="Stage a boot scenario for simfw or QEMU.")
    ap.add_argument("scenario", help="scenario directory (holds scenario.json)")
    ap.add_argument("--target", choices=TARGETS, required=True)
    ap.add_argument("--work", required=True, help="directory for the images, trees and machine description")
    ap.add_argument("--host-build", help="host build directory (tools' outputs)")
    ap.add_argument("--efi-build", help="efi build directory (quarn.efi, BOOTX64.EFI)")
    ap.add_argument("--companion", help="file to install as \\EFI\\BOOT\\BOOTX64.EFI instead of the build's")
    args = ap.parse_args(argv)
    try:
        staged = stage(args.scenario, args.target, args.work, args.host_build, args.efi_build, args.companion)
    except ScenarioError as e:
        print(f"stage: {e}", file=sys.stderr)
        return 1
    for note in staged.notes:
        print(f"stage: note: {note}")
    for i, d in enumerate(staged.disks):
        for p in d.layout.partitions:
            print(f"disk {i} partition {p.number}: {p.name!r} {p.kind}" + (f" tree {p.tree}" if p.tree else ""))
    print(staged.machine_file)
    return 0


if __name__ == "__main__":
    sys.exit(main())
