"""Client of the admin endpoint, for adminctl and the tests."""

import http.client
import json
import os


class AdminClient:
    def __init__(self, port: int, token: str, timeout: float = 60.0):
        self.port = port
        self.token = token
        self.timeout = timeout

    @classmethod
    def from_data_folder(cls, folder: str) -> "AdminClient":
        with open(os.path.join(folder, "service.json"), encoding="utf-8") as f:
            info = json.load(f)
        return cls(info["admin_port"], info["admin_token"])

    def call_raw(self, request: dict) -> tuple[int, dict]:
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=self.timeout)
        try:
            conn.request("POST", "/admin", body=json.dumps(request).encode(),
                         headers={"Authorization": "Bearer " + self.token,
                                  "Content-Type": "application/json"})
            reply = conn.getresponse()
            return reply.status, json.loads(reply.read() or b"{}")
        finally:
            conn.close()

    def __call__(self, cmd: str, **args) -> dict:
        """Runs one admin command; raises RuntimeError when it fails."""
        status, body = self.call_raw({"cmd": cmd, **args})
        if status != 200 or not body.get("ok"):
            raise RuntimeError(f"admin {cmd}: {body.get('error', status)}")
        return body
