"""What the test kernel received on a network boot, against what QEMU's user-mode network configured.

A network boot on QEMU (`qemu.NetworkBoot`) gives the guest its address and names the boot server through
DHCP; the loader must pass on what the firmware really saw: "net-boot" on the root, the root matching
dictionary with the NIC's MAC address, the DHCP ACK the firmware's PXE client kept (the guest's address, the
server's, the NIC's MAC), and the "RAMDisk" range as long as the file the server holds.
"""
import ipaddress
import struct

BOOTP_MIN = 240          # BOOTP header and the DHCP magic cookie
DHCP_COOKIE = bytes([99, 130, 83, 99])
BOOTREPLY = 2


def mac_bytes(mac):
    return bytes(int(part, 16) for part in mac.split(":"))


def dhcp_fields(packet):
    """(op, client address, server address, client MAC) of a DHCP packet, or None when it is none."""
    if len(packet) < BOOTP_MIN or packet[236:240] != DHCP_COOKIE:
        return None
    return (packet[0], str(ipaddress.IPv4Address(packet[16:20])), str(ipaddress.IPv4Address(packet[20:24])),
            packet[28:28 + packet[2]] if packet[2] <= 16 else b"")


def check(tree, network, ram_disk_size=None):
    """Problems with the device tree (a testkernel_report.Node) of a network boot through `network`."""
    if tree is None:
        return ["the report holds no device tree to check the network boot against"]
    problems = []
    mac = mac_bytes(network.mac)
    if "net-boot" not in tree.properties:
        problems.append('"/" has no "net-boot"')
    chosen = tree.lookup("/chosen")
    if chosen is None:
        return problems + ['no "/chosen"']
    matching = chosen.text("root-matching") or ""
    want = f'<key>IOMACAddress</key><data format="hex">{mac.hex()}</data>'
    if want not in matching:
        problems.append(f"root-matching {matching!r} does not name the NIC's MAC {network.mac}")
    reply = chosen.properties.get("dhcp-response")
    fields = dhcp_fields(reply) if reply is not None else None
    if fields is None:
        problems.append("dhcp-response is missing or no DHCP packet" if reply is None else
                        f"dhcp-response ({len(reply)} bytes) is no DHCP packet")
    else:
        op, client, server, chaddr = fields
        if op != BOOTREPLY:
            problems.append(f"dhcp-response is no reply (op {op})")
        if client != network.GUEST_ADDRESS:
            problems.append(f"dhcp-response gives the guest {client}, QEMU gave {network.GUEST_ADDRESS}")
        if server != network.SERVER_ADDRESS:
            problems.append(f"dhcp-response names the server {server}, QEMU's is {network.SERVER_ADDRESS}")
        if chaddr != mac:
            problems.append(f"dhcp-response is for {chaddr.hex(':')}, the NIC is {network.mac}")
    if ram_disk_size is not None:
        memory = tree.lookup("/chosen/memory-map")
        value = memory.properties.get("RAMDisk") if memory else None
        if value is None or len(value) < 8:
            problems.append('no "RAMDisk" range in "/chosen/memory-map"')
        elif struct.unpack_from("<II", value)[1] != ram_disk_size:
            problems.append(f"the RAMDisk range is {struct.unpack_from('<II', value)[1]} bytes long, "
                            f"the server's file {ram_disk_size}")
    return problems
