"""Shared helpers of the process-level tests: the installed rastaro, scratch folders, sample
images and processes that are always cleaned up."""

import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

RASTARO = os.environ.get("RASTARO", "")


def sample_jpeg(path, width=320, height=240, seed=0):
    """A real JPEG with a gradient and some noise, so that re-encoding has work to do."""
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    subprocess.run(
        ["convert", "-seed", str(seed), "-size", f"{width}x{height}", "plasma:fractal",
         "-quality", "95", str(path)],
        check=True, env={**os.environ, "MAGICK_THREAD_LIMIT": "1"})
    return path


def is_complete_image(path):
    """Whether a file is a whole JPEG or PNG: a half-written one lacks its end marker."""
    data = Path(path).read_bytes()
    if data.startswith(b"\xff\xd8"):
        return data.rstrip(b"\x00").endswith(b"\xff\xd9")
    if data.startswith(b"\x89PNG"):
        return b"IEND" in data[-12:]
    return False


def hidden_temporary_files(folder):
    return sorted(p for p in Path(folder).rglob(".*.tmp"))


class RastaroTestCase(unittest.TestCase):
    """A scratch folder (removed afterwards) holding the statistics folder and a home folder,
    and processes that are killed and reaped when a test ends, whatever happened."""

    def setUp(self):
        if not RASTARO or not Path(RASTARO).is_file():
            self.fail(f"RASTARO does not name the installed program: {RASTARO!r}")
        self.scratch = Path(tempfile.mkdtemp(prefix="rastaro-e2e-")).resolve()
        self.addCleanup(shutil.rmtree, self.scratch, ignore_errors=True)
        self.stats_dir = self.scratch / "stats"
        self.home = self.scratch / "home"
        self.home.mkdir()
        self.env = {
            **os.environ,
            "RASTARO_STATS_DIR": str(self.stats_dir),
            "HOME": str(self.home),
            "XDG_DATA_HOME": str(self.scratch / "data"),
            "XDG_STATE_HOME": str(self.scratch / "state"),
        }
        self.processes = []
        self.addCleanup(self._stop_processes)

    def _stop_processes(self):
        for process in self.processes:
            if process.poll() is None:
                process.kill()
            process.wait()
            for stream in (process.stdin, process.stdout, process.stderr):
                if stream:
                    stream.close()

    def run_rastaro(self, *args, input_text=None, env=None, timeout=120):
        return subprocess.run([RASTARO, *map(str, args)], input=input_text, capture_output=True,
                              text=True, env=env or self.env, timeout=timeout)

    def start_rastaro(self, *args, env=None, **kwargs):
        process = subprocess.Popen([RASTARO, *map(str, args)], env=env or self.env,
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, **kwargs)
        self.processes.append(process)
        return process

    def folder(self, name):
        path = self.scratch / name
        path.mkdir(parents=True, exist_ok=True)
        return path

    def stats(self):
        return json.loads((self.stats_dir / "stats.json").read_text())

    def wait_until(self, condition, limit=60, message="condition"):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            value = condition()
            if value:
                return value
            time.sleep(0.05)
        self.fail(f"timed out waiting for {message}")

    def assert_no_debris(self, folder):
        """Every file under `folder` is a whole image and no temporary file is left."""
        self.assertEqual(hidden_temporary_files(folder), [])
        for path in Path(folder).rglob("*"):
            if path.is_file() and path.suffix.lower() in (".jpg", ".png"):
                self.assertTrue(is_complete_image(path), f"{path} is not a whole image")


def end(process, signo=signal.SIGTERM, limit=120):
    process.send_signal(signo)
    return process.wait(timeout=limit)
