#!/usr/bin/python3 -S
"""Makes a small but real OVA (tar of an OVF descriptor, a stream-optimised VMDK and a
manifest of SHA-256 digests) and its chunk manifest image.chunks.json.

    python3 make_image.py --out DIR [--grains 64] [--version 1.0.0] [--changed 0]
        [--moved 0] [--seed 7] [--every 0]

Two runs with the same --seed and --grains share every grain except the --changed ones
(the last grains get new data; with --every N, every Nth grain too) and the --moved ones (same data at another sector), so two
versions of the image share most chunks. Prints {"ova", "chunks", "size", "sha256",
"chunks_sha256", "name", "version", "signature"} as one JSON line; the signature is the test key's
release signature of an x86_64 image of that version (sim/service/sign_release.py).
Use as a module: make(out_dir, ...)."""
import argparse
import hashlib
import io
import json
import os
import random
import struct
import sys
import tarfile
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "service"))
import sign_release  # noqa: E402

GRAIN_SECTORS = 128            # 64 KiB grains
GRAIN_BYTES = GRAIN_SECTORS * 512
PLAIN_CHUNK = 1 << 20          # plain regions are cut at 1 MiB


def grain_data(seed, index, changed):
    r = random.Random("%s/%d/%s" % (seed, index, "new" if changed else "old"))
    # Half noise, half a repeated pattern: deflate has real work and the grain shrinks.
    noise = r.randbytes(GRAIN_BYTES // 2)
    return noise + bytes([index & 0xFF]) * (GRAIN_BYTES // 2)


def vmdk(grains, seed, changed, moved, every=0):
    capacity = grains * GRAIN_SECTORS + moved * GRAIN_SECTORS
    desc = ("# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\n"
            'createType="streamOptimized"\n\n# Extent description\nRDONLY %d SPARSE "PEXIL-disk001.vmdk"\n\n'
            '# The Disk Data Base\nddb.adapterType = "lsilogic"\nddb.virtualHWVersion = "4"\n') % capacity
    desc_bytes = desc.encode()
    desc_sectors = (len(desc_bytes) + 511) // 512
    header = struct.pack("<4sIIQQQQIQQQBccccH", b"KDMV", 3, 0x30001, capacity, GRAIN_SECTORS, 1, desc_sectors,
                         512, 0, 0xFFFFFFFFFFFFFFFF, 1 + desc_sectors, 0, b"\n", b" ", b"\r", b"\n", 1)
    out = bytearray(header.ljust(512, b"\0"))
    out += desc_bytes.ljust(desc_sectors * 512, b"\0")
    layout = []  # (offset in vmdk, lba, compressed)
    for i in range(grains):
        lba = i * GRAIN_SECTORS
        if i >= grains - moved:
            lba += moved * GRAIN_SECTORS  # same data, another place on the disk
        new = i >= grains - changed or (every > 0 and i % every == every - 1)
        data = zlib.compress(grain_data(seed, i, new), 6)
        layout.append((len(out), lba, len(data)))
        g = struct.pack("<QI", lba, len(data)) + data
        out += g.ljust((len(g) + 511) // 512 * 512, b"\0")
    # End-of-stream marker: a sector of zeros with type 0.
    out += b"\0" * 512
    return bytes(out), layout, capacity


def ovf(disk_size, capacity):
    return ("""<?xml version="1.0" encoding="UTF-8"?>
<Envelope ovf:version="1.0" xmlns="http://schemas.dmtf.org/ovf/envelope/1" xmlns:ovf="http://schemas.dmtf.org/ovf/envelope/1">
  <References><File ovf:id="file1" ovf:href="PEXIL-disk001.vmdk" ovf:size="%d"/></References>
  <DiskSection><Info>Virtual disks</Info>
    <Disk ovf:capacity="%d" ovf:diskId="vmdisk1" ovf:fileRef="file1"
      ovf:format="http://www.vmware.com/interfaces/specifications/vmdk.html#streamOptimized"/></DiskSection>
  <VirtualSystem ovf:id="PEXIL"><Info>A virtual machine</Info><Name>PEXIL</Name></VirtualSystem>
</Envelope>
""" % (disk_size, capacity * 512)).encode()


def make(out_dir, grains=64, version="1.0.0", changed=0, moved=0, seed=7, name=None, every=0):
    os.makedirs(out_dir, exist_ok=True)
    disk, layout, capacity = vmdk(grains, seed, changed, moved, every)
    desc = ovf(len(disk), capacity)
    mf = "".join("SHA256(%s)= %s\n" % (n, hashlib.sha256(b).hexdigest())
                 for n, b in (("PEXIL.ovf", desc), ("PEXIL-disk001.vmdk", disk))).encode()
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.USTAR_FORMAT) as tar:
        for n, b in (("PEXIL.ovf", desc), ("PEXIL-disk001.vmdk", disk), ("PEXIL.mf", mf)):
            info = tarfile.TarInfo(n)
            info.size, info.mtime, info.mode = len(b), 1700000000, 0o644
            tar.addfile(info, io.BytesIO(b))
    ova = buf.getvalue()
    disk_at = ova.index(disk[:512])  # where the disk's data starts inside the tar
    chunks = []

    def plain(a, b):
        while a < b:
            n = min(PLAIN_CHUNK, b - a)
            chunks.append([n, hashlib.sha256(ova[a:a + n]).hexdigest()])
            a += n

    pos = 0
    for off, lba, clen in layout:
        at = disk_at + off
        plain(pos, at)
        total = (clen + 12 + 511) // 512 * 512
        chunks.append([total, hashlib.sha256(ova[at + 12:at + 12 + clen]).hexdigest(), lba, clen])
        pos = at + total
    plain(pos, len(ova))
    sha = hashlib.sha256(ova).hexdigest()
    manifest = json.dumps({"v": 1, "algo": "sha256", "size": len(ova), "sha256": sha, "chunks": chunks},
                          separators=(",", ":")).encode()
    name = name or "pexil-%s.ova" % version
    ova_path = os.path.join(out_dir, name)
    chunks_path = os.path.join(out_dir, name[:-4] + ".chunks.json")
    with open(ova_path, "wb") as f:
        f.write(ova)
    with open(chunks_path, "wb") as f:
        f.write(manifest)
    # The release signature the service publishes with an x86_64 image of this version.
    signature = sign_release.sign("image", {"version": version, "sha256": sha, "size": len(ova), "arch": "x86_64"})
    return {"ova": ova_path, "chunks": chunks_path, "size": len(ova), "sha256": sha,
            "chunks_sha256": hashlib.sha256(manifest).hexdigest(), "name": name, "version": version,
            "signature": signature}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("--grains", type=int, default=64)
    ap.add_argument("--version", default="1.0.0")
    ap.add_argument("--changed", type=int, default=0)
    ap.add_argument("--moved", type=int, default=0)
    ap.add_argument("--seed", default="7")
    ap.add_argument("--name")
    ap.add_argument("--every", type=int, default=0)
    a = ap.parse_args()
    print(json.dumps(make(a.out, a.grains, a.version, a.changed, a.moved, a.seed, a.name, a.every)))


if __name__ == "__main__":
    sys.exit(main())
