"""Small tagged FLAC libraries for the media server tests and the run script,
made with sox, flac and ffmpeg (all Debian packages)."""

import subprocess
from pathlib import Path


def make_cover(path, colour):
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", f"color={colour}:s=64x64",
                    "-frames:v", "1", str(path)], check=True)


def make_library(root, artists=2, albums=2, tracks=3, seconds=1, genre="Jazz"):
    """artists x albums x tracks tagged FLAC files, a cover.jpg per album.
    Returns (tracks, folders, albums, artists, genres) as the scan counts them."""
    root = Path(root)
    root.mkdir(parents=True, exist_ok=True)
    wav = root / ".tone.wav"
    subprocess.run(["sox", "-n", "-r", "44100", "-b", "16", "-c", "2", str(wav), "synth", str(seconds),
                    "sine", "440"], check=True)
    colours = ["red", "green", "blue", "yellow", "purple", "orange"]
    for a in range(1, artists + 1):
        for b in range(1, albums + 1):
            folder = root / f"Artist {a}" / f"Album {b}"
            folder.mkdir(parents=True, exist_ok=True)
            make_cover(folder / "cover.jpg", colours[(a + b) % len(colours)])
            for t in range(1, tracks + 1):
                subprocess.run(["flac", "-s", "-f", "-0",
                                "-T", f"TITLE=Song {t}", "-T", f"ARTIST=Artist {a}",
                                "-T", f"ALBUM=Album {a}.{b}", "-T", f"TRACKNUMBER={t}",
                                "-T", f"GENRE={genre}", "-T", f"DATE={2000 + b}",
                                "-o", str(folder / f"{t:02d} Song {t}.flac"), str(wav)], check=True)
    wav.unlink()
    folders = 1 + artists + artists * albums
    return artists * albums * tracks, folders, artists * albums, artists, 1
