"""`rastaro mcp` spoken to with raw JSON-RPC lines over a pipe: the protocol's error cases, and
what happens when the client goes away in the middle of the work."""

import json
import os
import shutil
import signal
import tempfile
import unittest
from pathlib import Path

from rastaro_support import RastaroTestCase, end, sample_jpeg


def request(id_, method, params=None):
    message = {"jsonrpc": "2.0", "id": id_, "method": method}
    if params is not None:
        message["params"] = params
    return json.dumps(message)


def error(id_, code, message):
    return {"jsonrpc": "2.0", "id": id_, "error": {"code": code, "message": message}}


def result(id_, value):
    return {"jsonrpc": "2.0", "id": id_, "result": value}


class Protocol(RastaroTestCase):
    def exchange(self, lines):
        """Sends the lines and then ends the input; returns the reply lines and the exit code."""
        finished = self.run_rastaro("mcp", input_text="".join(line + "\n" for line in lines))
        return finished.stdout.splitlines(), finished.returncode

    def test_error_cases_and_messages_that_get_no_reply(self):
        missing = "Missing required argument 'paths' for 'convert_images'."
        cases = [
            ("", None),
            ("   \t ", None),
            ("not json", error(None, -32700, "Parse error")),
            ("[" + request(1, "ping") + "," + request(2, "ping") + "]",
             error(None, -32700, "Parse error")),
            ('"just a text"', error(None, -32700, "Parse error")),
            ('{"jsonrpc": "2.0", "method": "tools/call"}', None),
            ('{"method": "notifications/initialized"}', None),
            ('{"jsonrpc": "2.0", "id": 7}', error(7, -32600, "Invalid Request")),
            ('{"jsonrpc": "2.0", "id": 7, "method": 5}', error(7, -32600, "Invalid Request")),
            ('{"id": null, "method": "ping"}', result(None, {})),
            (request(3, "Ping"), error(3, -32601, "Method not found: Ping")),
            (request(4, "resources/list"), error(4, -32601, "Method not found: resources/list")),
            (request(5, "tools/call", {"name": "nope"}), error(5, -32602, "Unknown tool: nope")),
            (request(6, "tools/call", [1, 2]), error(6, -32602, "Unknown tool: ")),
            (request(8, "tools/call", {"name": 12}), error(8, -32602, "Unknown tool: ")),
            (request("s", "tools/call", {"name": "convert_images", "arguments": {}}),
             result("s", {"content": [{"type": "text", "text": missing}], "isError": True})),
        ]
        # A ping after every line shows that a line without a reply really got none.
        lines, expected = [], []
        for index, (line, reply) in enumerate(cases):
            lines += [line, request(f"after-{index}", "ping")]
            expected += ([reply] if reply else []) + [result(f"after-{index}", {})]
        replies, code = self.exchange(lines)
        self.assertEqual(code, 0)
        self.assertEqual([json.loads(reply) for reply in replies], expected)

    def test_protocol_versions(self):
        cases = [({"protocolVersion": "2024-11-05"}, "2024-11-05"),
                 ({"protocolVersion": "2025-03-26"}, "2025-03-26"),
                 ({"protocolVersion": "1999-01-01"}, "2025-06-18"),
                 ({}, "2025-06-18")]
        replies, code = self.exchange([request(i, "initialize", params)
                                       for i, (params, _) in enumerate(cases)])
        self.assertEqual(code, 0)
        for reply, (_, version) in zip(replies, cases):
            body = json.loads(reply)["result"]
            self.assertEqual(body["protocolVersion"], version)
            self.assertEqual(body["serverInfo"], {"name": "rastaro", "version": "1.0.0"})
            self.assertEqual(body["capabilities"], {"tools": {"listChanged": False}})
            self.assertIn("Large batches (over 150 images) run as a background job",
                          body["instructions"])
            self.assertNotIn("Mac", body["instructions"])


class ClientGoesAway(RastaroTestCase):
    """Photos big enough that converting them takes a moment, so the client can leave while
    the conversion runs."""

    @classmethod
    def setUpClass(cls):
        cls.originals = Path(tempfile.mkdtemp(prefix="rastaro-e2e-big-"))
        sample_jpeg(cls.originals / "big.jpg", 2400, 1800, seed=7)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.originals, ignore_errors=True)

    def photos(self, count):
        folder = self.folder("photos")
        for index in range(count):
            shutil.copy(self.originals / "big.jpg", folder / f"photo{index:02}.jpg")
        return folder

    def call_convert(self, process, folder):
        process.stdin.write((request(1, "tools/call", {
            "name": "convert_images",
            "arguments": {"paths": [str(folder)], "max_size_px": 1600, "quality": 80}}) + "\n")
                            .encode())
        process.stdin.flush()
        converted = folder / "Converted"
        self.wait_until(lambda: converted.is_dir() and any(converted.iterdir()),
                        message="the conversion to start")

    def assert_whole_run(self, folder, count):
        converted = folder / "Converted"
        self.assert_no_debris(folder)
        self.assertEqual(sorted(p.name for p in converted.iterdir()),
                         [f"photo{index:02}.jpg" for index in range(count)])
        self.assertEqual(self.stats()["files"], count)

    def test_closed_pipes_end_the_server_with_0_after_the_conversion(self):
        folder = self.photos(24)
        process = self.start_rastaro("mcp")
        self.call_convert(process, folder)
        process.stdin.close()
        process.stdout.close()
        self.assertEqual(process.wait(timeout=300), 0)
        self.assert_whole_run(folder, 24)

    def test_a_termination_signal_waits_for_the_tool_call_in_progress(self):
        for signo in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=signo.name):
                folder = self.photos(24)
                shutil.rmtree(self.stats_dir, ignore_errors=True)
                process = self.start_rastaro("mcp")
                self.call_convert(process, folder)
                self.assertEqual(end(process, signo, limit=300), -signo)
                self.assert_whole_run(folder, 24)
                shutil.rmtree(folder)

    def test_a_background_job_outlives_the_client(self):
        folder = self.folder("many")
        sample_jpeg(folder / "seed.jpg", 48, 32)
        for index in range(150):
            shutil.copy(folder / "seed.jpg", folder / f"tiny{index:03}.jpg")
        process = self.start_rastaro("mcp")
        process.stdin.write((request(1, "tools/call", {
            "name": "convert_images", "arguments": {"paths": [str(folder)]}}) + "\n").encode())
        process.stdin.close()
        reply = json.loads(process.stdout.readline())
        self.assertEqual(process.wait(timeout=60), 0)
        job = reply["result"]["structuredContent"]
        self.assertEqual((job["images"], job["state"]), (151, "queued"))

        record = self.stats_dir / "jobs" / f"{job['job_id']}.json"
        finished = self.wait_until(
            lambda: record.exists() and json.loads(record.read_text())["state"] in
            ("done", "failed", "cancelled") and json.loads(record.read_text()),
            limit=180, message="the job to finish")
        self.assertEqual((finished["state"], finished["done"], finished["converted"]),
                         ("done", 151, 151))
        self.assert_no_debris(folder)

    def test_a_termination_signal_to_a_job_cancels_it_cleanly(self):
        folder = self.folder("batch")
        for index in range(151):
            shutil.copy(self.originals / "big.jpg", folder / f"photo{index:03}.jpg")
        process = self.start_rastaro("mcp")
        process.stdin.write((request(1, "tools/call", {
            "name": "convert_images",
            "arguments": {"paths": [str(folder)], "max_size_px": 1600}}) + "\n").encode())
        process.stdin.close()
        job_id = json.loads(process.stdout.readline())["result"]["structuredContent"]["job_id"]
        self.assertEqual(process.wait(timeout=60), 0)

        record = self.stats_dir / "jobs" / f"{job_id}.json"
        self.wait_until(lambda: json.loads(record.read_text())["done"] > 0, limit=120,
                        message="the job to convert its first images")
        os.kill(job_process(job_id), signal.SIGTERM)
        finished = self.wait_until(
            lambda: json.loads(record.read_text())["state"] != "running" and
            json.loads(record.read_text()), limit=120, message="the job to end")
        self.wait_until(lambda: not job_process(job_id, missing_ok=True), limit=60,
                        message="the job process to exit")
        self.assertEqual(finished["state"], "cancelled")
        self.assertLess(finished["done"], 151)
        self.assertEqual(finished["converted"], finished["done"])
        self.assertEqual(len(list((folder / "Converted").iterdir())), finished["done"])
        self.assert_no_debris(folder)
        self.assertEqual(self.stats()["files"], finished["converted"])


def job_process(job_id, missing_ok=False):
    """The id of the process running the job, found by its arguments."""
    for entry in Path("/proc").iterdir():
        try:
            arguments = (entry / "cmdline").read_bytes().split(b"\0")
        except OSError:
            continue
        if b"__job" in arguments and job_id.encode() in arguments:
            return int(entry.name)
    if missing_ok:
        return None
    raise AssertionError(f"no process runs job {job_id}")


if __name__ == "__main__":
    unittest.main(verbosity=2)
