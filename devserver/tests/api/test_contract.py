"""The server's contract per route, against the running server over HTTP."""

import re
import signal
import socket
import sqlite3
import unittest

from vqr_test import devserver as harness
from vqr_test.devserver import DevServer

LEDGER_FIELDS = [
    "id", "bizNo", "company", "entrustedAt", "inspectionMonths", "elevators", "governorE",
    "weightF", "inspectionFee", "totalAmount", "originalAmount", "owner", "contactPhone",
    "maintenanceCompany", "maintenancePerson", "maintenancePhone", "maintenancePhones",
    "businessOwner", "inspectionAgency", "deviceAddress", "cloudPlatformAccount",
    "cloudPlatformPassword", "useUnitLinked", "useUnitAccountId", "channelReturn", "note",
    "version", "updatedAt",
]
EDITABLE = ["owner", "contactPhone", "maintenanceCompany", "maintenancePerson",
            "maintenancePhone", "businessOwner", "inspectionAgency", "note"]
ELEVATOR_FIELDS = [
    "elevatorId", "deviceNo", "regNo", "useCertNo", "installAddress", "devName",
    "devCategoryName", "useUnit", "maintenanceCompany", "manufacturerName", "devStateName",
    "contactsCount", "installYearMonth", "verifyDateNext", "confineConfirmDate",
    "maintenanceWorker", "maintenancePhone", "loadValueKg", "ratedSpeedMps", "floorNum",
    "dragHeightM", "annualInspectionFee", "specPayload", "maintainPayload", "organizations",
    "contacts",
]
ISO_MILLIS = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")

server = None


def setUpModule():
    global server
    server = DevServer()
    server.login()


def tearDownModule():
    server.close()


def sealed_password(db_path, row_id):
    with sqlite3.connect(db_path) as conn:
        return conn.execute(
            "SELECT sealed_password FROM ledger_rows WHERE id = ?", (row_id,)
        ).fetchone()[0]


class SessionTest(unittest.TestCase):
    PROTECTED = [
        ("GET", "/api/ledger/rows", None),
        ("POST", "/api/ledger/rows", {"rows": []}),
        ("PATCH", "/api/ledger/rows/01JLEDGER0001/field", {"field": "note", "value": "x"}),
        ("GET", "/api/ledger/rows/01JLEDGER0001/devices?months=2026-10", None),
        ("GET", "/api/assets/elevators?pageSize=50", None),
        ("GET", "/api/assets/elevators/320000001", None),
        ("GET", "/api/detection/companies?cityCode=all&sortBy=devices", None),
        ("GET", "/api/detection/companies/SC320100-01/personnel", None),
        ("GET", "/api/sync/baseline", None),
        ("POST", "/api/sync/commit", {"ops": []}),
    ]

    def test_every_route_but_login_answers_401_without_a_valid_token(self):
        before = server.baseline()
        for token in (None, "", "not-a-token", "' OR 1=1 --"):
            for method, path, body in self.PROTECTED:
                with self.subTest(token=token, path=path):
                    r = server.call(method, path, body, token=token)
                    self.assertEqual(r.status, 401)
                    self.assertEqual(r.json, {"ok": False, "data": None, "error": "未登录或会话过期"})
        r = server.raw("GET", "/api/sync/baseline", headers={"Authorization": "Basic " + server.token})
        self.assertEqual(r.status, 401)
        self.assertEqual(server.baseline(), before)

    def test_login_refuses_wrong_credentials_with_a_reason(self):
        cases = [("demo", "wrong", "用户名或密码错误"), ("nobody", "demo1234", "用户名或密码错误"),
                 ("", "", "请输入用户名和密码"), (" demo", "demo1234", "用户名或密码错误")]
        for user, password, reason in cases:
            with self.subTest(user=user):
                r = server.call("POST", "/api/auth/login", {"username": user, "password": password}, token=None)
                self.assertEqual(r.status, 200)
                self.assertEqual(r.json, {"ok": False, "data": None, "error": reason})

    def test_each_login_gets_its_own_token_and_expired_tokens_are_refused(self):
        a = server.call("POST", "/api/auth/login", {"username": "demo", "password": "demo1234"}, token=None)
        b = server.call("POST", "/api/auth/login", {"username": "demo", "password": "demo1234"}, token=None)
        self.assertTrue(a.ok and b.ok)
        self.assertRegex(a.data["token"], r"^[0-9a-f]{64}$")
        self.assertNotEqual(a.data["token"], b.data["token"])
        self.assertTrue(server.call("GET", "/api/sync/baseline", token=a.data["token"]).ok)
        expired = server.admin("expire-tokens")
        self.assertTrue(expired.ok)
        self.assertGreaterEqual(expired.data["expired"], 2)
        self.assertEqual(server.call("GET", "/api/sync/baseline", token=a.data["token"]).status, 401)
        server.login()
        self.assertTrue(server.call("GET", "/api/sync/baseline").ok)


class LedgerTest(unittest.TestCase):
    def test_rows_carry_the_28_fields_and_the_four_samples(self):
        rows = server.all_ledger_rows(page_size=200)
        self.assertGreaterEqual(len(rows), 40)
        for row in rows:
            self.assertEqual(sorted(row), sorted(LEDGER_FIELDS), row["id"])
            self.assertIsInstance(row["version"], str)
            self.assertRegex(row["updatedAt"], ISO_MILLIS)
            self.assertIn(row["cloudPlatformPassword"], (None, "******"))
            self.assertTrue(all(p and p == p.strip() for p in row["maintenancePhones"]))
        by_id = {r["id"]: r for r in rows}
        for n, biz in ((1, "202610-001"), (2, "202610-002"), (3, "202610-003"), (4, "202609-017")):
            row = by_id["01JLEDGER000%d" % n]
            self.assertEqual(row["bizNo"], biz)
        # Display cases the screens must handle are all present.
        self.assertTrue(any(r["bizNo"] is None for r in rows))
        self.assertTrue(any(r["originalAmount"] is None for r in rows))
        self.assertTrue(any(r["inspectionAgency"] is None for r in rows))
        self.assertTrue(any(r["deviceAddress"] is None for r in rows))
        self.assertTrue(any(len(r["maintenancePhones"]) > 1 for r in rows))
        self.assertTrue(any("****" in r["contactPhone"] for r in rows))

    def test_samples_start_at_versions_1001_to_1004(self):
        fresh = DevServer(seed=3)
        try:
            fresh.login()
            base = fresh.baseline()
            for n in range(1, 5):
                self.assertEqual(base["01JLEDGER000%d" % n], str(1000 + n))
        finally:
            fresh.close()

    def test_paging_reaches_every_row_once_in_id_order(self):
        ids = sorted(server.baseline())
        for size in (1, 2, 7, 200):
            with self.subTest(pageSize=size):
                rows = server.all_ledger_rows(page_size=size)
                got = [r["id"] for r in rows]
                self.assertEqual(got, ids)
        first = server.call("GET", "/api/ledger/rows", query={"pageSize": 2})
        cursor = first.data["meta"]["nextCursor"]
        self.assertNotIn("01JLEDGER", cursor)
        last = server.call("GET", "/api/ledger/rows", query={"pageSize": 500})
        self.assertIsNone(last.data["meta"]["nextCursor"])
        self.assertEqual(len(last.data["rows"]), min(200, len(ids)))
        self.assertEqual(len(server.call("GET", "/api/ledger/rows").data["rows"]), 20)
        self.assertEqual(len(server.call("GET", "/api/ledger/rows", query={"pageSize": 0}).data["rows"]), 20)

    def test_field_patch_writes_each_editable_field_with_a_new_version(self):
        row_id = "01JLEDGER0010"
        for field in EDITABLE:
            with self.subTest(field=field):
                before = server.row(row_id)
                value = "测试 " + field
                r = server.call("PATCH", "/api/ledger/rows/%s/field" % row_id, {"field": field, "value": value})
                self.assertTrue(r.ok, r.raw)
                after = server.row(row_id)
                self.assertEqual(after[field], value)
                self.assertGreater(int(after["version"]), int(before["version"]))
                self.assertNotEqual(after["updatedAt"], before["updatedAt"])
                self.assertRegex(after["updatedAt"], ISO_MILLIS)
                self.assertEqual({k: v for k, v in after.items() if k not in (field, "version", "updatedAt", "maintenancePhones")},
                                 {k: v for k, v in before.items() if k not in (field, "version", "updatedAt", "maintenancePhones")})

    def test_phone_patch_rewrites_the_phone_list_and_empty_agency_means_none(self):
        row_id = "01JLEDGER0011"
        r = server.call("PATCH", "/api/ledger/rows/%s/field" % row_id,
                        {"field": "maintenancePhone", "value": " 13800001111／025-5555666、 ,13900002222 "})
        self.assertTrue(r.ok, r.raw)
        self.assertEqual(server.row(row_id)["maintenancePhones"], ["13800001111", "025-5555666", "13900002222"])
        for field in ("inspectionAgency", "note"):
            r = server.call("PATCH", "/api/ledger/rows/%s/field" % row_id, {"field": field, "value": ""})
            self.assertTrue(r.ok, r.raw)
            self.assertIsNone(server.row(row_id)[field])

    def test_field_patch_refuses_other_fields_without_changing_the_row(self):
        row_id = "01JLEDGER0012"
        before = server.row(row_id)
        for field in ["company", "bizNo", "version", "updatedAt", "id", "cloudPlatformPassword",
                      "totalAmount", "maintenancePhones", "unknownField", "note; DROP TABLE ledger_rows", ""]:
            with self.subTest(field=field):
                r = server.call("PATCH", "/api/ledger/rows/%s/field" % row_id, {"field": field, "value": "x"})
                self.assertEqual(r.status, 200)
                self.assertFalse(r.json["ok"])
                self.assertIn("不可编辑", r.error)
        for value in (5, True, ["a"], {"a": 1}, "长" * 2000):
            with self.subTest(value=str(value)[:20]):
                r = server.call("PATCH", "/api/ledger/rows/%s/field" % row_id, {"field": "owner", "value": value})
                self.assertEqual(r.status, 200)
                self.assertFalse(r.json["ok"])
                self.assertIn("owner", r.error)
        self.assertEqual(server.row(row_id), before)
        missing = server.call("PATCH", "/api/ledger/rows/01JNOSUCHROW/field", {"field": "note", "value": "x"})
        self.assertEqual(missing.status, 404)
        self.assertFalse(missing.json["ok"])

    def test_a_masked_or_empty_password_never_overwrites_the_stored_one(self):
        row_id = "01JLEDGER0001"
        sealed = sealed_password(server.db, row_id)
        self.assertIsNotNone(sealed)
        self.assertNotIn(b"Jd#2026-wy", sealed)
        for sent in ("******", "", None, "***"):
            with self.subTest(sent=sent):
                row = server.row(row_id)
                row["cloudPlatformPassword"] = sent
                row["note"] = "回写 %r" % (sent,)
                r = server.call("POST", "/api/ledger/rows", {"rows": [row]})
                self.assertTrue(r.ok, r.raw)
                self.assertEqual(server.row(row_id)["cloudPlatformPassword"], "******")
                self.assertEqual(sealed_password(server.db, row_id), sealed)
        row = server.row(row_id)
        row["cloudPlatformPassword"] = "NewSecret-1"
        self.assertTrue(server.call("POST", "/api/ledger/rows", {"rows": [row]}).ok)
        changed = sealed_password(server.db, row_id)
        self.assertNotEqual(changed, sealed)
        self.assertNotIn(b"NewSecret-1", changed)
        self.assertEqual(server.row(row_id)["cloudPlatformPassword"], "******")

    def test_upsert_updates_or_creates_rows_and_owns_version_and_business_number(self):
        row = server.row("01JLEDGER0013")
        top = max(int(v) for v in server.baseline().values())
        row.update({"note": "整行写入", "version": "1", "updatedAt": "1999-01-01T00:00:00.000Z", "bizNo": "X"})
        new = dict(row, id="01JLEDGERNEW1", company="泰州新建单位", entrustedAt="2026-11-03",
                   maintenancePhone="13811112222/13833334444")
        r = server.call("POST", "/api/ledger/rows", {"rows": [row, new]})
        self.assertTrue(r.ok, r.raw)
        written = {w["id"]: w for w in r.data["rows"]}
        self.assertEqual(server.row("01JLEDGER0013"), written["01JLEDGER0013"])
        self.assertEqual(written["01JLEDGER0013"]["note"], "整行写入")
        self.assertNotEqual(written["01JLEDGER0013"]["bizNo"], "X")
        self.assertGreater(int(written["01JLEDGER0013"]["version"]), top)
        self.assertGreater(int(written["01JLEDGERNEW1"]["version"]), int(written["01JLEDGER0013"]["version"]))
        self.assertRegex(written["01JLEDGERNEW1"]["bizNo"], r"^202611-\d{3}$")
        self.assertEqual(written["01JLEDGERNEW1"]["maintenancePhones"], ["13811112222", "13833334444"])
        self.assertIn("01JLEDGERNEW1", server.baseline())
        nameless = server.call("POST", "/api/ledger/rows", {"rows": [{"id": "01JLEDGERNEW2", "note": "x"}]})
        self.assertFalse(nameless.json["ok"])
        self.assertNotIn("01JLEDGERNEW2", server.baseline())

    def test_upsert_of_several_rows_is_all_or_nothing(self):
        before = server.baseline()
        good = server.row("01JLEDGER0014")
        r = server.call("POST", "/api/ledger/rows", {"rows": [good, {"id": "01JLEDGERNEW3"}]})
        self.assertFalse(r.json["ok"])
        self.assertEqual(server.baseline(), before)

    def test_baseline_lists_every_row_with_its_version(self):
        rows = server.all_ledger_rows(page_size=200)
        self.assertEqual(server.baseline(), {r["id"]: r["version"] for r in rows})

    def test_commit_applies_an_op_whose_base_version_still_matches(self):
        row = server.row("01JLEDGER0015")
        payload = dict(row, owner="回放联系人")
        op = {"seq": 101, "op": "upsert", "id": row["id"], "payload": payload, "baseV": row["version"]}
        r = server.call("POST", "/api/sync/commit", {"ops": [op]})
        self.assertTrue(r.ok, r.raw)
        after = server.row(row["id"])
        self.assertEqual(after["owner"], "回放联系人")
        self.assertGreater(int(after["version"]), int(row["version"]))
        self.assertEqual(r.data["applied"], [{"seq": 101, "id": row["id"], "version": after["version"]}])
        # The same op again is now stale.
        again = server.call("POST", "/api/sync/commit", {"ops": [op]})
        self.assertEqual(again.status, 200)
        self.assertFalse(again.json["ok"])
        self.assertIn("版本冲突", again.error)
        self.assertEqual(server.row(row["id"]), after)

    def test_commit_conflicts_after_another_agent_wrote_the_row(self):
        row = server.row("01JLEDGER0016")
        bumped = server.admin("bump", {"id": row["id"], "field": "note", "value": "另一坐席的修改"})
        self.assertTrue(bumped.ok, bumped.raw)
        self.assertGreater(int(bumped.data["version"]), int(row["version"]))
        self.assertEqual(server.baseline()[row["id"]], bumped.data["version"])
        op = {"seq": 7, "op": "upsert", "id": row["id"], "payload": dict(row, note="本地修改"), "baseV": row["version"]}
        r = server.call("POST", "/api/sync/commit", {"ops": [op]})
        self.assertFalse(r.json["ok"])
        self.assertEqual(server.row(row["id"])["note"], "另一坐席的修改")
        # An op without a base version is applied as it is.
        del op["baseV"]
        self.assertTrue(server.call("POST", "/api/sync/commit", {"ops": [op]}).ok)
        self.assertEqual(server.row(row["id"])["note"], "本地修改")

    def test_commit_delete_removes_the_row_and_respects_its_version(self):
        row = server.row("01JLEDGER0017")
        stale = {"seq": 1, "op": "delete", "id": row["id"], "baseV": str(int(row["version"]) - 1)}
        self.assertFalse(server.call("POST", "/api/sync/commit", {"ops": [stale]}).json["ok"])
        self.assertIn(row["id"], server.baseline())
        ok = dict(stale, baseV=row["version"])
        r = server.call("POST", "/api/sync/commit", {"ops": [ok]})
        self.assertTrue(r.ok, r.raw)
        self.assertNotIn(row["id"], server.baseline())

    def test_devices_of_a_commission_follow_the_months(self):
        r = server.raw("GET", "/api/ledger/rows/01JLEDGER0003/devices?months=2026-10%2C2026-11",
                       headers={"Authorization": "Bearer " + server.token})
        self.assertTrue(r.ok, r.raw)
        devices = r.data["devices"]
        self.assertEqual(len(devices), 26)
        self.assertEqual({d["inspectionMonth"] for d in devices}, {"2026-10", "2026-11"})
        only = server.call("GET", "/api/ledger/rows/01JLEDGER0003/devices", query={"months": "2026-11"})
        self.assertEqual(len(only.data["devices"]), 13)
        self.assertEqual(server.call("GET", "/api/ledger/rows/01JNOSUCH/devices", query={"months": "2026-10"}).status, 404)
        self.assertEqual(server.call("GET", "/api/ledger/rows/01JLEDGER0003/devices", query={"months": "10/2026"}).status, 400)


class ElevatorTest(unittest.TestCase):
    def page_all(self, query, page_size=200):
        items, cursor = [], None
        while True:
            q = dict(query, pageSize=page_size)
            if cursor:
                q["cursor"] = cursor
            r = server.call("GET", "/api/assets/elevators", query=q)
            self.assertTrue(r.ok, r.raw)
            self.assertLessEqual(len(r.data["items"]), page_size)
            items += r.data["items"]
            cursor = r.data["meta"].get("nextCursor")
            if not cursor:
                return items

    def test_the_registry_pages_through_20000_elevators_once_each(self):
        items = self.page_all({})
        ids = [i["elevatorId"] for i in items]
        self.assertGreaterEqual(len(ids), 20000)
        self.assertEqual(ids, sorted(set(ids)))
        for item in items[:3000]:
            for field in ELEVATOR_FIELDS:
                self.assertIn(field, item)
            self.assertEqual(item["contactsCount"], len(item["contacts"]))
        sample = items[:3000]
        due = [i for i in sample if i["verifyDateNext"] and i["verifyDateNext"] < "2026-10"]
        self.assertTrue(due)
        for text in ("2026-10", "2026-09-30", "2026-10-01", "", "-", "1900-01-01"):
            self.assertTrue(any(i["verifyDateNext"] == text for i in sample), text)
        self.assertTrue(any(i["devStateName"] is None for i in sample))
        self.assertTrue(any(i["devStateName"] and "在用" in i["devStateName"] and i["devStateName"] != "在用" for i in sample))
        self.assertTrue(any(not i["organizations"] for i in sample))
        self.assertTrue(any(i["specPayload"] == {} for i in sample))
        self.assertTrue(any(i["loadValueKg"] == 0 for i in sample))
        self.assertTrue(any("newRegNo" not in i for i in sample))
        self.assertTrue(any(i["useUnit"] == "" for i in sample))
        default = server.call("GET", "/api/assets/elevators")
        self.assertEqual(len(default.data["items"]), 50)

    def test_search_and_city_filters_page_to_the_end(self):
        first = server.call("GET", "/api/assets/elevators", query={"pageSize": 1}).data["items"][0]
        by_device = self.page_all({"q": first["deviceNo"].lower()}, page_size=2)
        self.assertIn(first["elevatorId"], [i["elevatorId"] for i in by_device])
        suzhou = self.page_all({"cityCode": "320500", "q": "姑苏区"}, page_size=50)
        self.assertTrue(suzhou)
        ids = [i["elevatorId"] for i in suzhou]
        self.assertEqual(len(ids), len(set(ids)))
        for item in suzhou:
            self.assertTrue(item["installAddress"].startswith("苏州市"))
            self.assertTrue(any("姑苏区" in (item.get(f) or "") for f in ("installAddress", "useUnit", "maintenanceCompany")))
        self.assertEqual(self.page_all({"cityCode": "999999"}), [])
        everything = server.call("GET", "/api/assets/elevators", query={"cityCode": "all", "pageSize": 3})
        self.assertEqual(len(everything.data["items"]), 3)

    def test_get_elevator_returns_the_record(self):
        item = server.call("GET", "/api/assets/elevators", query={"pageSize": 5}).data["items"][4]
        r = server.call("GET", "/api/assets/elevators/%d" % item["elevatorId"])
        self.assertTrue(r.ok, r.raw)
        self.assertEqual(r.data["record"], item)
        for bad in ("1", "abc", "320000001x"):
            self.assertEqual(server.call("GET", "/api/assets/elevators/" + bad).status, 404)


class AgencyTest(unittest.TestCase):
    def companies(self, **query):
        r = server.call("GET", "/api/detection/companies", query=query)
        self.assertTrue(r.ok, r.raw)
        return r.data["companies"]

    def test_agencies_come_largest_first_with_every_status(self):
        companies = self.companies(cityCode="all", sortBy="devices")
        self.assertGreaterEqual(len(companies), 30)
        counts = [c["deviceCount"] for c in companies]
        self.assertEqual(counts, sorted(counts, reverse=True))
        self.assertEqual({c["dataStatus"] for c in companies}, {"snapshot_complete", "snapshot_partial", "catalog_only"})
        self.assertTrue(any(c["uscc"] is None for c in companies))
        self.assertTrue(len(counts) > len(set(counts)), "a tie in device counts")
        for c in companies:
            self.assertTrue(0 <= c["matchRate"] <= 1)
            if c["uscc"]:
                self.assertRegex(c["uscc"], r"^[0-9A-HJ-NPQRTUWXY]{18}$")
        self.assertEqual(self.companies(cityCode="", sortBy="devices"), companies)
        self.assertEqual(self.companies(), companies)

    def test_city_and_search_filters(self):
        everything = self.companies(cityCode="all")
        nanjing = self.companies(cityCode="320100")
        self.assertTrue(nanjing)
        self.assertTrue(all(c["cityName"] == "南京市" for c in nanjing))
        with_code = next(c for c in everything if c["uscc"])
        found = self.companies(search=with_code["uscc"][2:10].lower())
        self.assertIn(with_code["scopeId"], [c["scopeId"] for c in found])
        self.assertEqual(self.companies(search="苏州市"), [c for c in everything if c["cityName"] == "苏州市"])
        self.assertEqual(server.call("GET", "/api/detection/companies", query={"sortBy": "name"}).status, 400)

    def test_personnel_for_most_agencies_and_none_for_some(self):
        with_staff, without = 0, 0
        for c in self.companies():
            r = server.call("GET", "/api/detection/companies/%s/personnel" % c["scopeId"])
            self.assertTrue(r.ok, r.raw)
            people = r.data["personnel"]
            if people:
                with_staff += 1
            else:
                without += 1
            for p in people:
                self.assertEqual(sorted(p), sorted(["personId", "name", "registrationNo", "category",
                                                    "practiceValidFrom", "practiceValidTo", "certificates"]))
                for cert in p["certificates"]:
                    self.assertEqual(sorted(cert), ["level", "projectCode", "projectName", "validTo"])
        self.assertGreater(with_staff, without)
        self.assertGreater(without, 0)
        self.assertEqual(server.call("GET", "/api/detection/companies/NOPE/personnel").status, 404)


class CorsTest(unittest.TestCase):
    def test_loopback_origins_are_admitted_and_others_are_not(self):
        for origin, admitted in (("http://localhost:5173", True), ("http://127.0.0.1:4173", True),
                                 ("https://evil.example", False), ("http://localhost.evil.example", False),
                                 ("null", False)):
            with self.subTest(origin=origin):
                pre = server.raw("OPTIONS", "/api/ledger/rows/01JLEDGER0001/field",
                                 headers={"Origin": origin, "Access-Control-Request-Method": "PATCH",
                                          "Access-Control-Request-Headers": "authorization,content-type"})
                self.assertEqual(pre.status, 204)
                self.assertEqual(pre.header("Access-Control-Allow-Origin"), origin if admitted else None)
                if admitted:
                    self.assertIn("PATCH", pre.header("Access-Control-Allow-Methods"))
                    self.assertIn("Authorization", pre.header("Access-Control-Allow-Headers"))
                    # A page in a browser may send its commits with their keys.
                    self.assertIn("Idempotency-Key", pre.header("Access-Control-Allow-Headers"))
                for token in (server.token, None):
                    r = server.call("GET", "/api/sync/baseline", token=token, headers={"Origin": origin})
                    self.assertEqual(r.header("Access-Control-Allow-Origin"), origin if admitted else None)


class FaultTest(unittest.TestCase):
    def tearDown(self):
        server.admin("api", {"mode": "normal"})
        server.admin("fail-commits", {"count": 0})

    def test_the_api_can_be_made_unavailable_and_restored(self):
        self.assertTrue(server.admin("api", {"mode": "unavailable"}).ok)
        r = server.call("GET", "/api/sync/baseline")
        self.assertEqual(r.status, 503)
        self.assertFalse(r.json["ok"])
        self.assertEqual(server.call("POST", "/api/auth/login", {"username": "demo", "password": "demo1234"}).status, 503)
        self.assertTrue(server.admin("api", {"mode": "refuse"}).ok)
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", server.port), timeout=5).close()
        self.assertTrue(server.admin("api", {"mode": "normal"}).ok)
        self.assertTrue(server.call("GET", "/api/sync/baseline").ok)
        self.assertEqual(server.admin("api", {"mode": "sideways"}).status, 400)

    def test_the_next_commits_can_be_made_to_fail(self):
        row = server.row("01JLEDGER0018")
        op = {"seq": 3, "op": "upsert", "id": row["id"], "payload": dict(row, note="第三次才成功"), "baseV": row["version"]}
        self.assertTrue(server.admin("fail-commits", {"count": 2}).ok)
        for _ in range(2):
            r = server.call("POST", "/api/sync/commit", {"ops": [op]})
            self.assertEqual(r.status, 503)
            self.assertEqual(server.row(row["id"]), row)
        self.assertTrue(server.call("POST", "/api/sync/commit", {"ops": [op]}).ok)
        self.assertEqual(server.row(row["id"])["note"], "第三次才成功")


class LifecycleTest(unittest.TestCase):
    def test_data_is_kept_across_runs_and_the_demo_agent_is_a_setting(self):
        first = DevServer(seed=11)
        try:
            self.assertEqual(first.lines[2], "demo agent: demo / demo1234")
            first.login()
            self.assertTrue(first.call("PATCH", "/api/ledger/rows/01JLEDGER0002/field",
                                       {"field": "note", "value": "跨次保留"}).ok)
            kept = first.row("01JLEDGER0002")
            self.assertEqual(first.stop(signal.SIGINT), 0)
            second = DevServer("--demo-user", "zuoxi01", "--demo-password", "S3cret-pass", db=first.db, seed=11)
            try:
                self.assertEqual(second.lines[2], "demo agent: zuoxi01 (password as given with --demo-password)")
                self.assertNotIn("S3cret-pass", "\n".join(second.lines))
                second.login("zuoxi01", "S3cret-pass")
                self.assertEqual(second.row("01JLEDGER0002"), kept)
                self.assertEqual(second.stop(signal.SIGTERM), 0)
            finally:
                second.close()
        finally:
            first.close()

    def test_a_launch_without_the_listening_line_is_one_clear_error(self):
        running = DevServer()
        try:
            cases = [
                (("--port", str(running.port)), "devserver exited with status 1 before it listened"),
                (("--help",), "devserver printed 'usage: vqr-devserver"),
            ]
            for extra, error in cases:
                with self.subTest(extra=extra):
                    with self.assertRaises(RuntimeError) as raised:
                        DevServer(*extra).close()
                    self.assertTrue(str(raised.exception).startswith(error), raised.exception)
        finally:
            running.close()

    def test_the_same_seed_gives_the_same_data(self):
        a, b = DevServer(seed=5), DevServer(seed=6)
        try:
            a.login()
            b.login()
            def snapshot(s):
                return (s.call("GET", "/api/assets/elevators", query={"pageSize": 200}).data,
                        s.call("GET", "/api/detection/companies").data,
                        [r for r in s.all_ledger_rows(200) if r["id"] > "01JLEDGER0004"][:10])
            other_seed = snapshot(b)
            b.close()
            b = DevServer(seed=5)
            b.login()
            self.assertEqual(snapshot(a), snapshot(b))
            self.assertNotEqual(snapshot(a), other_seed)
        finally:
            a.close()
            b.close()


if __name__ == "__main__":
    harness.parse_server_arg()
    unittest.main(verbosity=2)
