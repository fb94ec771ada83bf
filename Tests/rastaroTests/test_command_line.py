"""rastaro as a terminal user runs it: usage, version, single actions with --json, exit codes,
and the arguments that pick the program's road."""

import json
import shutil
import unittest

from rastaro_support import RastaroTestCase, sample_jpeg

ACTIONS = ["convert_images", "remove_location", "list_images", "image_info", "job_status",
           "cancel_job", "savings_stats"]


class Usage(RastaroTestCase):
    def test_usage_for_no_arguments_and_the_help_words(self):
        first = self.run_rastaro()
        self.assertEqual(first.returncode, 0)
        lines = first.stdout.splitlines()
        self.assertEqual(lines[:4], ["rastaro — commands:", "  mcp    run as MCP server (stdio)",
                                     "  list   show actions", ""])
        self.assertEqual(lines[-1], "  * = changes files. Add --json for JSON output.")
        listed = [line.split()[0] for line in lines if line.startswith("  ") and
                  not line.startswith("   ") and line.split()[0] in ACTIONS]
        self.assertEqual(listed, ACTIONS)
        for words in (["help"], ["--help"], ["-h"], ["list", "extra", "words"]):
            with self.subTest(words=words):
                again = self.run_rastaro(*words)
                self.assertEqual((again.returncode, again.stdout, again.stderr),
                                 (0, first.stdout, ""))

    def test_version(self):
        for word in ("--version", "version"):
            with self.subTest(word=word):
                result = self.run_rastaro(word)
                self.assertEqual((result.returncode, result.stdout), (0, "1.0.0\n"))

    def test_texts_stay_english_in_another_language(self):
        env = {**self.env, "LANG": "vi_VN.UTF-8", "LANGUAGE": "vi", "LC_ALL": ""}
        result = self.run_rastaro("convert_images", "--format", "webp", "--paths", ".", env=env)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, "error: Unsupported format 'webp'. Use jpg, png, heic or "
                                        "tiff. (WebP output is not supported yet.)\n")


class SingleActions(RastaroTestCase):
    def setUp(self):
        super().setUp()
        self.photos = self.folder("photos")
        for index in range(3):
            sample_jpeg(self.photos / f"photo{index}.jpg", seed=index)

    def test_convert_with_json_prints_data_then_text_and_records_the_saving(self):
        result = self.run_rastaro("convert_images", "--json", "--paths", self.photos,
                                  "--max-size-px", "64", "--format", "png")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertLess(result.stdout.index('"data"'), result.stdout.index('"text"'))
        reply = json.loads(result.stdout)
        converted = self.photos / "Converted"
        self.assertEqual(reply["data"]["converted"], 3)
        self.assertEqual(sorted(reply["data"]["outputs"]),
                         [str(converted / f"photo{i}.png") for i in range(3)])
        self.assertTrue(reply["text"].startswith("Converted 3 of 3 image(s)."))
        self.assertIn("Saved to: " + str(converted), reply["text"])
        self.assertEqual(self.stats()["files"], 3)

        saved = self.run_rastaro("savings_stats", "--json")
        self.assertEqual(saved.returncode, 0, saved.stderr)
        self.assertEqual(json.loads(saved.stdout)["data"]["files"], 3)

    def test_query_actions(self):
        info = self.run_rastaro("image_info", "--paths", self.photos, "--json")
        self.assertEqual(info.returncode, 0, info.stderr)
        self.assertEqual(json.loads(info.stdout)["data"]["count"], 3)
        listed = self.run_rastaro("list_images", "--folder", self.photos)
        self.assertEqual(listed.returncode, 0, listed.stderr)
        for index in range(3):
            self.assertIn(f"photo{index}.jpg", listed.stdout)

    def test_failures_print_one_error_line_and_exit_1(self):
        cases = [
            (["convert_images"], "error: Missing required argument 'paths' for 'convert_images'."),
            (["convert_images", "--paths", self.scratch / "missing"],
             f"error: Not found: {self.scratch / 'missing'}"),
            (["convert_images", "--paths", self.photos, "--max_kb", "1,5"],
             "error: --max_kb must be a number."),
            (["convert_images", "--paths", self.photos, "--colour", "red"],
             "error: Unknown option --colour for 'convert_images'."),
            (["no_such_action", "--x", "1"],
             "error: Unknown option --x for 'no_such_action'. It takes no options."),
        ]
        for words, expected in cases:
            with self.subTest(words=words):
                result = self.run_rastaro(*words)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stdout, "")
                self.assertTrue(result.stderr.startswith(expected), result.stderr)
                self.assertEqual(result.stderr.count("\n"), 1, result.stderr)
        self.assertFalse((self.photos / "Converted").exists())

    def test_a_large_batch_from_a_terminal_converts_in_the_foreground(self):
        many = self.folder("many")
        for index in range(151):
            shutil.copy(self.photos / "photo0.jpg", many / f"copy{index:03}.jpg")
        result = self.run_rastaro("convert_images", "--paths", many, "--max_size_px", "32")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(result.stdout.startswith("Converted 151 of 151 image(s)."), result.stdout)
        self.assertEqual(len(list((many / "Converted").iterdir())), 151)
        self.assertFalse((self.stats_dir / "jobs").exists())


class Roads(RastaroTestCase):
    def test_job_road_with_an_unknown_or_missing_id_creates_nothing(self):
        for job_id in ("j00000000", "latest", "../../etc/passwd"):
            with self.subTest(job_id=job_id):
                result = self.run_rastaro("__job", job_id)
                self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "", ""))
                self.assertFalse(self.stats_dir.exists())

    def test_road_words_without_their_arguments_are_unknown_actions(self):
        for words in (["__job"], ["__job", "j00000000", "extra"], ["watch"]):
            with self.subTest(words=words):
                result = self.run_rastaro(*words)
                self.assertEqual(result.returncode, 1)
                self.assertTrue(result.stderr.startswith("error: "), result.stderr)
                self.assertFalse(self.stats_dir.exists())


if __name__ == "__main__":
    unittest.main(verbosity=2)
