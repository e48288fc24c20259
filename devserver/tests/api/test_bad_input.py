"""Bad input gets a clear error envelope or a 4xx, never a crash and never a changed row."""

import json
import unittest

from vqr_test import devserver as harness
from vqr_test.devserver import DevServer

server = None


def setUpModule():
    global server
    server = DevServer()
    server.login()


def tearDownModule():
    server.close()


class BadInputTest(unittest.TestCase):
    def setUp(self):
        self.rows_before = server.all_ledger_rows(page_size=200)

    def tearDown(self):
        # Whatever was sent, the server still answers and no row changed.
        self.assertEqual(server.all_ledger_rows(page_size=200), self.rows_before)

    def assert_refused(self, reply, statuses=(400,)):
        self.assertIn(reply.status, statuses, reply.raw)
        self.assertIsNotNone(reply.json, reply.raw)
        self.assertIs(reply.json["ok"], False)
        self.assertIsInstance(reply.json["error"], str)
        self.assertTrue(reply.json["error"])

    def send(self, method, path, raw_body):
        return server.raw(method, path, raw_body, {"Content-Type": "application/json",
                                                   "Authorization": "Bearer " + server.token})

    def test_deeply_nested_bodies_are_refused(self):
        row = dict(self.rows_before[5])
        deep = b'{"a":' * 150000 + b"1" + b"}" * 150000
        bodies = {
            "/api/ledger/rows": b'{"rows":[' + json.dumps(row).encode()[:-1] + b',"channelReturn":' + deep + b"}]}",
            "/api/sync/commit": b'{"ops":' + b"[" * 300000 + b"]" * 300000 + b"}",
        }
        for path, body in bodies.items():
            with self.subTest(path=path):
                self.assert_refused(self.send("POST", path, body))

    def test_bodies_that_are_not_what_the_route_reads(self):
        row = dict(self.rows_before[5])
        routes = {
            ("POST", "/api/auth/login"): [b"", b"{", b"[]", b'"x"', b"null", b'{"username":1,"password":"x"}',
                                           b'{"username":"demo"}', b'{"username":"demo","password":"demo1234","role":"admin"}'],
            ("POST", "/api/ledger/rows"): [b"", b"{", b"{}", b'{"rows":"x"}', b'{"rows":[]}', b'{"rows":[1]}',
                                           b'{"rows":[{"id":1}]}', b'{"rows":[{"id":"a b"}]}', b'{"rows":[],"extra":1}',
                                           b"\xff\xfe{}"],
            ("PATCH", "/api/ledger/rows/%s/field" % row["id"]): [b"", b"{", b"[]", b'{"field":5,"value":"x"}',
                                                                   b'{"field":"note"}', b'{"field":"note","value":"x","id":"y"}'],
            ("POST", "/api/sync/commit"): [b"", b"{", b"{}", b'{"ops":{}}', b'{"ops":[]}', b'{"ops":[1]}',
                                           b'{"ops":[{"seq":"1","op":"upsert","id":"01JLEDGER0006"}]}',
                                           b'{"ops":[{"seq":1,"op":"merge","id":"01JLEDGER0006"}]}',
                                           b'{"ops":[{"seq":1,"op":"upsert","id":"01JLEDGER0006"}]}',
                                           b'{"ops":[{"seq":1,"op":"delete","id":"01JLEDGER0006","baseV":1001}]}',
                                           b'{"ops":[{"seq":1,"op":"delete","id":"01JLEDGER0006","when":"now"}]}'],
        }
        for (method, path), bodies in routes.items():
            for body in bodies:
                with self.subTest(path=path, body=body):
                    self.assert_refused(self.send(method, path, body))

    def test_rows_with_wrong_types_or_unknown_fields(self):
        row = dict(self.rows_before[6])
        bad = [("elevators", "12"), ("elevators", -1), ("elevators", 1.5), ("inspectionFee", "100"),
               ("useUnitLinked", "true"), ("inspectionMonths", "2026-10"), ("inspectionMonths", [10]),
               ("note", 5), ("company", None), ("owner", "长" * 2000), ("hacker", "x"), ("id", "1' OR '1'='1")]
        for field, value in bad:
            with self.subTest(field=field, value=str(value)[:20]):
                self.assert_refused(server.call("POST", "/api/ledger/rows", {"rows": [dict(row, **{field: value})]}))
                op = {"seq": 1, "op": "upsert", "id": row["id"], "payload": dict(row, **{field: value}),
                      "baseV": row["version"]}
                self.assert_refused(server.call("POST", "/api/sync/commit", {"ops": [op]}))
        mismatch = {"seq": 1, "op": "upsert", "id": "01JLEDGER0099", "payload": row, "baseV": row["version"]}
        self.assert_refused(server.call("POST", "/api/sync/commit", {"ops": [mismatch]}))

    def test_huge_bodies_are_refused(self):
        row = dict(self.rows_before[7])
        huge = b'{"rows":[' + b",".join([b'{"id":"01JLEDGER0008","note":"' + b"x" * 1000 + b'"}'] * 2100) + b"]}"
        self.assertGreater(len(huge), 2 * 1024 * 1024)
        self.assert_refused(self.send("POST", "/api/ledger/rows", huge), (413,))
        deep = b"[" * 100000 + b"]" * 100000
        self.assert_refused(self.send("POST", "/api/sync/commit", deep), (400, 413))
        many = server.call("POST", "/api/ledger/rows", {"rows": [row] * 201})
        self.assert_refused(many)

    def test_sql_looking_text_in_queries_is_only_text(self):
        hostile = ["' OR 1=1 --", "%' UNION SELECT body FROM ledger_rows --", "\"); DROP TABLE elevators; --", "%", "_"]
        for text in hostile:
            with self.subTest(text=text):
                r = server.call("GET", "/api/assets/elevators", query={"q": text, "pageSize": 5})
                self.assertTrue(r.ok, r.raw)
                self.assertEqual(r.data["items"], [])
                r = server.call("GET", "/api/assets/elevators", query={"cityCode": text, "pageSize": 5})
                self.assertEqual(r.data["items"], [])
                r = server.call("GET", "/api/detection/companies", query={"search": text})
                self.assertEqual(r.data["companies"], [])
                r = server.call("GET", "/api/detection/companies", query={"cityCode": text})
                self.assertEqual(r.data["companies"], [])
                for path in ("/api/ledger/rows", "/api/assets/elevators"):
                    self.assert_refused(server.call("GET", path, query={"cursor": text}))
                    self.assert_refused(server.call("GET", path, query={"pageSize": text}))
        self.assertGreaterEqual(len(server.call("GET", "/api/assets/elevators", query={"pageSize": 200}).data["items"]), 200)
        for q in ("pageSize=-1", "pageSize=1e3", "pageSize=99999999999999999999", "q=%FF%FE", "cursor=" + "A" * 500):
            with self.subTest(query=q):
                self.assert_refused(self.send("GET", "/api/assets/elevators?" + q, None))
        ledger_cursor = server.call("GET", "/api/ledger/rows", query={"pageSize": 1}).data["meta"]["nextCursor"]
        self.assert_refused(server.call("GET", "/api/assets/elevators", query={"cursor": ledger_cursor}))

    def test_sql_looking_ids_in_paths_name_nothing(self):
        ids = ["1'%20OR%20'1'='1", "01JLEDGER0001'--", "%00", "..%2F..%2Fetc", "x" * 300]
        for row_id in ids:
            with self.subTest(id=row_id):
                self.assert_refused(self.send("PATCH", "/api/ledger/rows/%s/field" % row_id,
                                              b'{"field":"note","value":"x"}'), (404,))
                self.assert_refused(self.send("GET", "/api/ledger/rows/%s/devices?months=2026-10" % row_id, None), (404,))
                self.assert_refused(self.send("GET", "/api/assets/elevators/" + row_id, None), (404,))
                self.assert_refused(self.send("GET", "/api/detection/companies/%s/personnel" % row_id, None), (404,))
        self.assert_refused(self.send("DELETE", "/api/ledger/rows", None), (404,))
        self.assert_refused(self.send("GET", "/api/ledger/rows/" + "a" * 10000, None), (404, 414))

    def test_the_server_keeps_serving_after_bad_input(self):
        self.assertTrue(server.call("GET", "/api/sync/baseline").ok)
        self.assertTrue(server.call("POST", "/api/auth/login", {"username": "demo", "password": "demo1234"}, token=None).ok)
        self.assertIsNone(server.proc.poll())


if __name__ == "__main__":
    harness.parse_server_arg()
    unittest.main(verbosity=2)
