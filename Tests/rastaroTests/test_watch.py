"""`rastaro watch`: groups of new images are converted once each, images present at the start
never are, files still being written wait until they are complete, the program's own results
are never converted again, and a termination signal leaves only whole files behind."""

import os
import queue
import shutil
import signal
import tempfile
import threading
import time
import unittest
from pathlib import Path

from rastaro_support import RastaroTestCase, end, is_complete_image, sample_jpeg

WATCHING = " — new images are converted automatically. Ctrl+C to stop."


class Watcher:
    """A running `rastaro watch` whose output lines arrive on a queue."""

    def __init__(self, test, folder, *options, env=None):
        self.process = test.start_rastaro("watch", folder, *options, env=env)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.decode().rstrip("\n"))

    def next_line(self, limit=60):
        try:
            return self.lines.get(timeout=limit)
        except queue.Empty:
            raise AssertionError("rastaro watch printed nothing in time") from None


class WatchTestCase(RastaroTestCase):
    @classmethod
    def setUpClass(cls):
        cls.originals = Path(tempfile.mkdtemp(prefix="rastaro-e2e-watch-"))
        sample_jpeg(cls.originals / "small.jpg", 320, 240, seed=3)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.originals, ignore_errors=True)

    def copy_in(self, folder, *names):
        # Copied under a hidden name and renamed, as file managers do, so the folder never
        # shows a half-copied image under its final name.
        for name in names:
            hidden = folder / f".{name}.part"
            shutil.copy(self.originals / "small.jpg", hidden)
            os.rename(hidden, folder / name)

    def start(self, folder, *options, env=None):
        watcher = Watcher(self, folder, *options, env=env)
        self.assertEqual(watcher.next_line(), f"Watching {folder}{WATCHING}")
        return watcher


class Groups(WatchTestCase):
    def test_new_images_are_converted_once_in_one_group_and_present_ones_never(self):
        folder = self.folder("inbox")
        self.copy_in(folder, "present.jpg")
        watcher = self.start(folder)

        self.copy_in(folder, "a.jpg", "b.jpg", "c.jpg")
        self.assertTrue(watcher.next_line().startswith("Converted 3 of 3 image(s)."))
        converted = folder / "Converted"
        self.assertEqual(sorted(p.name for p in converted.iterdir()), ["a.jpg", "b.jpg", "c.jpg"])

        # The next group holds only the image that is really new: nothing was reported twice.
        self.copy_in(folder, "d.jpg")
        self.assertTrue(watcher.next_line().startswith("Converted 1 of 1 image(s)."))
        self.assertEqual(len(list(converted.iterdir())), 4)
        self.assertEqual(self.stats()["files"], 4)

    def test_a_slowly_written_file_is_converted_only_once_complete(self):
        folder = self.folder("inbox")
        watcher = self.start(folder)
        data = (self.originals / "small.jpg").read_bytes()
        with open(folder / "slow.jpg", "wb") as out:
            # Longer than a scan interval, in steps small enough that every readiness check
            # sees the file grow.
            steps = 150
            for index in range(steps):
                out.write(data[index * len(data) // steps:(index + 1) * len(data) // steps])
                out.flush()
                time.sleep(0.025)
        line = watcher.next_line()
        self.assertTrue(line.startswith("Converted 1 of 1 image(s)."), line)
        self.assertTrue(is_complete_image(folder / "Converted" / "slow.jpg"))

        self.copy_in(folder, "marker.jpg")
        line = watcher.next_line()
        self.assertTrue(line.startswith("Converted 1 of 1 image(s)."), f"converted again: {line}")

    def test_results_written_into_the_watched_folder_are_not_converted_again(self):
        folder = self.folder("inbox")
        watcher = self.start(folder, "--output_dir", folder, "--format", "png")
        self.copy_in(folder, "a.jpg", "b.jpg")
        self.assertTrue(watcher.next_line().startswith("Converted 2 of 2 image(s)."))
        self.copy_in(folder, "marker.jpg")
        line = watcher.next_line(limit=30)
        self.assertTrue(line.startswith("Converted 1 of 1 image(s)."), line)
        self.assertEqual(sorted(p.name for p in folder.iterdir() if not p.name.startswith(".")),
                         ["a.jpg", "a.png", "b.jpg", "b.png", "marker.jpg", "marker.png"])

    def test_options_apply_to_every_group_and_bad_ones_fall_back_or_fail(self):
        cases = [
            (["--format", "png", "--max_kb", "300"], "Converted 1 of 1", "a.png"),
            (["--paths", "/nonexistent", "--max-size-px", "64"], "Converted 1 of 1", "a.jpg"),
            (["--colour", "red", "--format", "png"], "Converted 1 of 1", "a.jpg"),
            (["--max_kb"], "Converted 1 of 1", "a.jpg"),
            (["--format", "webp"], "convert failed", None),
        ]
        for options, first_line, output in cases:
            with self.subTest(options=options):
                folder = self.folder("inbox-" + "-".join(o.strip("-/") for o in options))
                watcher = self.start(folder, *options)
                self.copy_in(folder, "a.jpg")
                line = watcher.next_line()
                self.assertTrue(line.startswith(first_line), line)
                converted = folder / "Converted"
                if output:
                    self.assertEqual([p.name for p in converted.iterdir()], [output])
                else:
                    self.assertFalse(converted.exists())
                end(watcher.process, signal.SIGTERM)


class Start(WatchTestCase):
    def test_a_tilde_folder_is_expanded(self):
        (self.home / "Pictures").mkdir()
        watcher = Watcher(self, "~/Pictures/../Pictures")
        self.assertEqual(watcher.next_line(), f"Watching {self.home / 'Pictures'}{WATCHING}")

    def test_a_folder_that_cannot_be_watched_prints_its_message_alone(self):
        (self.scratch / "file.jpg").write_bytes(b"x")
        for path in (self.scratch / "missing", self.scratch / "file.jpg"):
            with self.subTest(path=path):
                result = self.run_rastaro("watch", path, "--format", "png")
                self.assertEqual((result.returncode, result.stdout, result.stderr),
                                 (1, "", f"Cannot watch {path}.\n"))


class Signals(WatchTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        sample_jpeg(cls.originals / "big.jpg", 2400, 1800, seed=11)

    def test_a_termination_signal_lets_the_groups_in_progress_finish(self):
        for signo in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=signo.name):
                shutil.rmtree(self.stats_dir, ignore_errors=True)
                folder = self.folder(f"inbox-{signo.name}")
                watcher = self.start(folder, "--max_size_px", "1600")
                for index in range(24):
                    hidden = folder / f".photo{index:02}.part"
                    shutil.copy(self.originals / "big.jpg", hidden)
                    os.rename(hidden, folder / f"photo{index:02}.jpg")
                converted = folder / "Converted"
                self.wait_until(lambda: converted.is_dir() and any(converted.iterdir()),
                                message="the group to start converting")
                self.assertEqual(end(watcher.process, signo, limit=300), -signo)
                self.assertTrue(watcher.next_line(5).startswith("Converted 24 of 24 image(s)."))
                self.assert_no_debris(folder)
                self.assertEqual(len(list(converted.iterdir())), 24)
                self.assertEqual(self.stats()["files"], 24)

    def test_a_signal_while_idle_ends_at_once(self):
        watcher = self.start(self.folder("idle"))
        self.assertEqual(end(watcher.process, signal.SIGINT, limit=10), -signal.SIGINT)
        self.assertEqual(watcher.process.stderr.read(), b"")


if __name__ == "__main__":
    unittest.main(verbosity=2)
