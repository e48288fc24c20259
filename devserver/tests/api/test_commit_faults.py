"""Commits sent with an Idempotency-Key, and the faults that tests of lost
replies, refusals and deletions by another agent switch on."""

import http.client
import json
import unittest

from vqr_test import devserver as harness
from vqr_test.devserver import DevServer

server = None
other_token = None


def setUpModule():
    """One data file with two agents: "kim" is created by a first run with
    --demo-user kim and keeps its session across the restart."""
    global server, other_token
    first = DevServer("--demo-user", "kim", "--demo-password", "kim-secret-1")
    first.login("kim", "kim-secret-1")
    other_token = first.token
    first.stop()
    server = DevServer(db=first.db)
    server.first = first
    server.login()


def tearDownModule():
    server.close()
    server.first.tmp.cleanup()


def commit(ops, key=None, token=...):
    headers = {"Idempotency-Key": key} if key is not None else None
    return server.call("POST", "/api/sync/commit", {"ops": ops}, token=token, headers=headers)


def upsert(row, seq, **changes):
    return {"seq": seq, "op": "upsert", "id": row["id"], "payload": dict(row, **changes),
            "baseV": row["version"]}


class IdempotencyKeyTest(unittest.TestCase):
    def test_a_repeat_gets_the_first_reply_and_applies_nothing(self):
        row = server.row("01JLEDGER0021")
        op = upsert(row, 31, note="只写一次")
        first = commit([op], key="0123456789abcdef0123456789abcdef:31")
        self.assertTrue(first.ok, first.raw)
        after = server.row(row["id"])
        self.assertEqual(first.data["applied"], [{"seq": 31, "id": row["id"], "version": after["version"]}])
        # Sent again as a client re-sends it: members in another order.
        reordered = json.loads(json.dumps({"ops": [dict(reversed(list(op.items())))]}))
        again = server.call("POST", "/api/sync/commit", reordered,
                            headers={"Idempotency-Key": "0123456789abcdef0123456789abcdef:31"})
        self.assertEqual((again.status, again.raw), (first.status, first.raw))
        self.assertEqual(server.row(row["id"]), after)
        # Without the key the same op meets the base-version check, as before.
        plain = commit([op])
        self.assertFalse(plain.json["ok"])
        self.assertIn("版本冲突", plain.error)

    def test_keys_are_per_agent(self):
        row = server.row("01JLEDGER0022")
        mine = commit([upsert(row, 1, note="demo 的修改")], key="same:1")
        self.assertTrue(mine.ok, mine.raw)
        row = server.row(row["id"])
        theirs = commit([upsert(row, 1, note="kim 的修改")], key="same:1", token=other_token)
        self.assertTrue(theirs.ok, theirs.raw)
        self.assertNotEqual(theirs.raw, mine.raw)
        self.assertEqual(server.row(row["id"])["note"], "kim 的修改")

    def test_a_key_reused_for_another_body_is_refused_and_applies_nothing(self):
        row = server.row("01JLEDGER0023")
        self.assertTrue(commit([upsert(row, 2, note="第一次")], key="reuse:2").ok)
        after = server.row(row["id"])
        other = commit([upsert(after, 2, note="另一内容")], key="reuse:2")
        self.assertEqual(other.status, 422)
        self.assertEqual(other.json, {"ok": False, "data": None,
                                      "error": "幂等键 reuse:2 已用于内容不同的另一次提交"})
        self.assertEqual(server.row(row["id"]), after)

    def test_a_refused_commit_is_not_kept_so_its_retry_is_judged_afresh(self):
        row = server.row("01JLEDGER0024")
        self.assertTrue(server.admin("bump", {"id": row["id"], "field": "note", "value": "另一坐席"}).ok)
        stale = commit([upsert(row, 3, note="本地")], key="again:3")
        self.assertFalse(stale.json["ok"])
        fresh = server.row(row["id"])
        retried = commit([upsert(fresh, 3, note="本地")], key="again:3")
        self.assertTrue(retried.ok, retried.raw)
        self.assertEqual(server.row(row["id"])["note"], "本地")

    def test_keys_that_cannot_be_kept_are_refused(self):
        row = server.row("01JLEDGER0025")
        for key in ("has space", "k" * 256, "键".encode("utf-8")):
            with self.subTest(key=key):
                r = commit([upsert(row, 4, note="x")], key=key)
                self.assertEqual(r.status, 400)
        self.assertEqual(server.row(row["id"]), row)

    def test_keys_survive_a_restart(self):
        own = DevServer()
        try:
            own.login()
            row = own.row("01JLEDGER0026")
            body = {"ops": [upsert(row, 5, note="重启前")]}
            first = own.call("POST", "/api/sync/commit", body, headers={"Idempotency-Key": "boot:5"})
            self.assertTrue(first.ok, first.raw)
            own.stop()
            again_server = DevServer(db=own.db)
            try:
                again_server.token = own.token
                again = again_server.call("POST", "/api/sync/commit", body,
                                          headers={"Idempotency-Key": "boot:5"})
                self.assertEqual(again.raw, first.raw)
                self.assertEqual(again_server.row(row["id"])["version"],
                                 first.data["applied"][0]["version"])
            finally:
                again_server.close()
        finally:
            own.tmp.cleanup()


class LostReplyTest(unittest.TestCase):
    def tearDown(self):
        server.admin("drop-commit-replies", {"count": 0})
        server.admin("drop-field-replies", {"count": 0})

    def assert_no_reply(self, method, path, body, headers=None):
        with self.assertRaises((http.client.RemoteDisconnected, ConnectionResetError)):
            server.call(method, path, body, headers=headers)

    def test_a_commit_is_applied_and_its_reply_lost_then_its_retry_is_answered(self):
        row = server.row("01JLEDGER0027")
        op = upsert(row, 41, note="回复丢失")
        self.assertTrue(server.admin("drop-commit-replies", {"count": 1}).ok)
        self.assert_no_reply("POST", "/api/sync/commit", {"ops": [op]}, {"Idempotency-Key": "lost:41"})
        applied = server.row(row["id"])
        self.assertEqual(applied["note"], "回复丢失")
        self.assertGreater(int(applied["version"]), int(row["version"]))
        retry = commit([op], key="lost:41")
        self.assertTrue(retry.ok, retry.raw)
        self.assertEqual(retry.data["applied"], [{"seq": 41, "id": row["id"], "version": applied["version"]}])
        self.assertEqual(server.row(row["id"]), applied)

    def test_the_next_n_commits_lose_their_replies(self):
        row = server.row("01JLEDGER0028")
        self.assertTrue(server.admin("drop-commit-replies", {"count": 2}).ok)
        for n in range(2):
            current = server.row(row["id"])
            self.assert_no_reply("POST", "/api/sync/commit", {"ops": [upsert(current, 50 + n, note="第%d次" % n)]})
            self.assertEqual(server.row(row["id"])["note"], "第%d次" % n)
        self.assertTrue(commit([upsert(server.row(row["id"]), 52, note="有回复")]).ok)

    def test_a_field_write_is_applied_and_its_reply_lost(self):
        row = server.row("01JLEDGER0029")
        path = "/api/ledger/rows/%s/field" % row["id"]
        self.assertTrue(server.admin("drop-field-replies", {"count": 1}).ok)
        self.assert_no_reply("PATCH", path, {"field": "owner", "value": "写入但无回复"})
        self.assertEqual(server.row(row["id"])["owner"], "写入但无回复")
        again = server.call("PATCH", path, {"field": "owner", "value": "有回复"})
        self.assertTrue(again.ok, again.raw)


class RefusedCommitTest(unittest.TestCase):
    def tearDown(self):
        server.admin("refuse-commits", {"count": 0, "status": 200, "error": "-"})

    def test_the_next_commits_are_refused_as_asked_and_apply_nothing(self):
        row = server.row("01JLEDGER0030")
        cases = [(400, "字段「note」过长"), (413, "请求体过大"), (422, "无法处理"), (200, "不允许修改")]
        for status, error in cases:
            with self.subTest(status=status):
                self.assertTrue(server.admin("refuse-commits",
                                             {"count": 1, "status": status, "error": error}).ok)
                r = commit([upsert(row, 60, note="被拒绝")], key="refused:%d" % status)
                self.assertEqual(r.status, status)
                self.assertEqual(r.json, {"ok": False, "data": None, "error": error})
                self.assertEqual(server.row(row["id"]), row)
        self.assertTrue(server.admin("refuse-commits", {"count": 2, "status": 400, "error": "拒绝"}).ok)
        self.assertEqual([commit([upsert(row, 61, note="x")]).status for _ in range(2)], [400, 400])
        self.assertTrue(commit([upsert(row, 61, note="第三次")], key="refused:200").ok)

    def test_bad_fault_settings_are_refused(self):
        bodies = [{}, {"count": -1, "status": 400, "error": "x"}, {"count": 1, "status": 302, "error": "x"},
                  {"count": 1, "status": "400", "error": "x"}, {"count": 1, "status": 400, "error": ""},
                  {"count": 1, "status": 400}, {"count": 1, "status": 400, "error": "x", "extra": 1}]
        for body in bodies:
            with self.subTest(body=body):
                self.assertEqual(server.admin("refuse-commits", body).status, 400)
        for route in ("drop-commit-replies", "drop-field-replies"):
            for body in ({}, {"count": -1}, {"count": "1"}, {"count": 1.5}):
                with self.subTest(route=route, body=body):
                    self.assertEqual(server.admin(route, body).status, 400)


class DeletedRowTest(unittest.TestCase):
    def test_a_row_deleted_by_another_agent_is_gone(self):
        row = server.row("01JLEDGER0031")
        r = server.admin("delete", {"id": row["id"]})
        self.assertTrue(r.ok, r.raw)
        self.assertEqual(r.data, {"id": row["id"]})
        self.assertNotIn(row["id"], server.baseline())
        self.assertIsNone(server.row(row["id"]))
        patch = server.call("PATCH", "/api/ledger/rows/%s/field" % row["id"], {"field": "note", "value": "x"})
        self.assertEqual(patch.status, 404)
        self.assertEqual(server.admin("delete", {"id": row["id"]}).status, 404)
        self.assertEqual(server.admin("delete", {"id": "a b"}).status, 400)


if __name__ == "__main__":
    harness.parse_server_arg()
    unittest.main(verbosity=2)
