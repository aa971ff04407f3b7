#!/usr/bin/python3
"""Makes the demo resources that are generated rather than kept in the tree:
the "Vantrel Sans" faces, the background picture and a firmware image."""

import argparse
import random
import struct
import zlib
from pathlib import Path

from fontTools.ttLib import TTFont

FAMILY = "Vantrel Sans"
DEJAVU = Path("/usr/share/fonts/truetype/dejavu")
# DejaVu's licence allows a derivative under a new name; "Book" becomes "Regular"
# because the window asks for the style by that name.
FACES = {
    "Regular": DEJAVU / "DejaVuSansCondensed.ttf",
    "Bold": DEJAVU / "DejaVuSansCondensed-Bold.ttf",
}


def make_font(source: Path, style: str, target: Path) -> None:
    font = TTFont(source)
    names = font["name"]
    postscript = f"VantrelSans-{style}"
    for record in list(names.names):
        if record.nameID in (1, 16):
            names.setName(FAMILY, record.nameID, record.platformID, record.platEncID, record.langID)
        elif record.nameID in (2, 17):
            names.setName(style, record.nameID, record.platformID, record.platEncID, record.langID)
        elif record.nameID == 4:
            names.setName(f"{FAMILY} {style}", 4, record.platformID, record.platEncID, record.langID)
        elif record.nameID == 6:
            names.setName(postscript, 6, record.platformID, record.platEncID, record.langID)
        elif record.nameID == 3:
            names.setName(f"{postscript}-demo", 3, record.platformID, record.platEncID, record.langID)
    font.save(target)


def make_png(target: Path, width: int = 665, height: int = 517) -> None:
    rows = []
    for y in range(height):
        row = bytearray([0])
        for x in range(width):
            row += bytes((20 + 40 * y // height, 24 + 30 * x // width, 60 + 90 * y // height))
        rows.append(bytes(row))

    def chunk(kind: bytes, data: bytes) -> bytes:
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    target.write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
                       + chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + chunk(b"IEND", b""))


def make_firmware(target: Path, size: int) -> None:
    # Starts like a Cortex-M vector table (stack pointer, reset handler), so no
    # DFU tool mistakes it for a file with a prefix of another format.
    rng = random.Random(0x5EED)
    vectors = struct.pack("<II", 0x20010000, 0x08000199)
    target.write_bytes(vectors + bytes(rng.getrandbits(8) for _ in range(size - len(vectors))))


def make_device(device: Path, identity: int) -> None:
    """A simulated DFU device with empty flash whose OTP area holds an identity record."""
    device.mkdir(parents=True, exist_ok=True)
    for stale in ("flash.bin", "left_dfu"):
        (device / stale).unlink(missing_ok=True)
    otp = bytearray(b"\xff" * 1024)
    # Records grow downwards from the last of the 32 blocks of 16 bytes.
    otp[496:512] = struct.pack("<IB", 0x01234711, identity) + bytes(11)
    (device / "otp.bin").write_bytes(bytes(otp))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("out", type=Path)
    parser.add_argument("--firmware-size", type=int, default=48 * 1024 + 10)
    parser.add_argument("--device", type=Path, help="also make a fresh simulated DFU device here")
    parser.add_argument("--identity", type=int, default=3)
    parser.add_argument("--device-only", action="store_true")
    args = parser.parse_args()
    if args.device:
        make_device(args.device, args.identity)
    if args.device_only:
        return
    args.out.mkdir(parents=True, exist_ok=True)
    for style, source in FACES.items():
        make_font(source, style, args.out / f"VantrelSans-{style}.otf")
    make_png(args.out / "background.png")
    make_firmware(args.out / "firmware.bin", args.firmware_size)


if __name__ == "__main__":
    main()
