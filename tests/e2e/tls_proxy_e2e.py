#!/usr/bin/env python3
"""deploy/nginx/vorantide.conf in front of the real server, with a certificate made for the run.

The site file is used as shipped except for what an operator replaces too: its addresses and
ports (loopback ports of the run's own), the certificate's paths, and the upstream's port. Checked
through it: /health and the API over TLS with the administration and a device token (so the
Authorization header reaches the server), plain HTTP sent on to HTTPS, and, with the upstream
swapped for a loopback recorder (the server does not report request headers back), the headers
the proxy adds: the client's address, the scheme, the host and the token unchanged. The
administration routes are refused by nginx to an address the site does not allow.

    tests/e2e/tls_proxy_e2e.py path/to/vorantide-server path/to/deploy/nginx/vorantide.conf

Needs nginx and openssl (scripts/setup.sh installs both) and VORANTIDE_TEST_DATABASE_URL. Outside
CI a missing nginx or database skips the run (exit status 77); with CI=true it fails.
"""

import http.client
import http.server
import json
import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "reliability"))
from fault_support import ADMIN_TOKEN, free_ports, own_database, serving, skip_or_fail  # noqa: E402

NGINX = shutil.which("nginx") or ("/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx") else None)


def site_for_run(site, http_port, https_port, upstream_port, certificate, key):
    """The shipped site file with an operator's replacements, and a check that each was made."""
    replacements = [
        (r"^\s*listen \[::\]:(80|443)( ssl)?;\n", ""),
        (r"listen 80;", f"listen 127.0.0.1:{http_port};"),
        (r"listen 443 ssl;", f"listen 127.0.0.1:{https_port} ssl;"),
        (r"ssl_certificate\s+\S+;", f"ssl_certificate {certificate};"),
        (r"ssl_certificate_key\s+\S+;", f"ssl_certificate_key {key};"),
        (r"server 127\.0\.0\.1:8080;", f"server 127.0.0.1:{upstream_port};"),
    ]
    for pattern, replacement in replacements:
        site, count = re.subn(pattern, replacement, site, flags=re.MULTILINE)
        assert count > 0, f"the site file no longer has {pattern!r}"
    return site


def start_nginx(work, site):
    with open(os.path.join(work, "site.conf"), "w") as f:
        f.write(site)
    temp = os.path.join(work, "temp")
    os.makedirs(temp, exist_ok=True)
    main = f"""
worker_processes 1;
pid {work}/nginx.pid;
error_log {work}/error.log warn;
events {{ worker_connections 64; }}
http {{
    access_log {work}/access.log;
    client_body_temp_path {temp}/body;
    proxy_temp_path {temp}/proxy;
    fastcgi_temp_path {temp}/fastcgi;
    uwsgi_temp_path {temp}/uwsgi;
    scgi_temp_path {temp}/scgi;
    include {work}/site.conf;
}}
"""
    with open(os.path.join(work, "nginx.conf"), "w") as f:
        f.write(main)
    check = subprocess.run([NGINX, "-t", "-p", work, "-c", os.path.join(work, "nginx.conf")],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=60)
    assert check.returncode == 0, f"nginx refuses the configuration:\n{check.stdout}"
    return subprocess.Popen([NGINX, "-p", work, "-c", os.path.join(work, "nginx.conf"), "-g", "daemon off;"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def stop(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def wait_for_port(port, process, what):
    deadline = time.monotonic() + 30
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            assert process.poll() is None, f"{what} ended"
            assert time.monotonic() < deadline, f"{what} does not listen on {port}"
            time.sleep(0.05)


def make_certificate(work):
    certificate = os.path.join(work, "cert.pem")
    key = os.path.join(work, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1", "-keyout", key, "-out", certificate],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
    return certificate, key


def tls_call(port, context, method, path, token=None, body=None, source="127.0.0.1"):
    """One exchange over TLS from the loopback address `source` (any of 127.0.0.0/8)."""
    connection = http.client.HTTPSConnection("localhost", port, context=context, timeout=30,
                                             source_address=(source, 0))
    headers = {"Host": "api.example.org"}
    if token:
        headers["Authorization"] = "Bearer " + token
    data = None
    if body is not None:
        data = json.dumps(body).encode()
        headers["Content-Type"] = "application/json"
    try:
        connection.request(method, path, body=data, headers=headers)
        response = connection.getresponse()
        return response.status, dict(response.getheaders()), response.read()
    finally:
        connection.close()


def through_the_proxy_to_the_server(site_text, work, certificate, key, server_port, context):
    http_port, https_port = free_ports(2)
    nginx = start_nginx(work, site_for_run(site_text, http_port, https_port, server_port, certificate, key))
    try:
        wait_for_port(https_port, nginx, "nginx")
        status, _, body = tls_call(https_port, context, "GET", "/health")
        assert (status, json.loads(body)) == (200, {"status": "ok"}), (status, body)

        status, _, body = tls_call(https_port, context, "POST", "/v1/admin/devices", ADMIN_TOKEN, {"name": "via proxy"})
        assert status == 200, (status, body)
        device = json.loads(body)["token"]
        status, _, body = tls_call(https_port, context, "POST", "/v1/tasks", device,
                                   {"title": "Renew the certificate", "body": "", "source": "proxy"})
        assert status in (200, 201), (status, body)
        status, _, body = tls_call(https_port, context, "GET", "/v1/tasks", device)
        assert status == 200 and [t["title"] for t in json.loads(body)] == ["Renew the certificate"], (status, body)
        # The administration routes answer only the addresses the site allows (loopback as shipped);
        # from any other, nginx refuses them itself, while the device routes still reach the server.
        status, _, body = tls_call(https_port, context, "POST", "/v1/admin/devices", ADMIN_TOKEN, {"name": "x"},
                                   source="127.0.0.2")
        assert status == 403, (status, body)
        status, _, body = tls_call(https_port, context, "GET", "/v1/tasks", device, source="127.0.0.2")
        assert status == 200, (status, body)
        # A wrong token reaches the server too, and its refusal comes back unchanged.
        status, _, body = tls_call(https_port, context, "GET", "/v1/tasks", "not-a-device")
        assert status == 401, (status, body)

        # Plain HTTP is sent on to HTTPS and never proxied.
        connection = http.client.HTTPConnection("127.0.0.1", http_port, timeout=30)
        connection.request("GET", "/v1/tasks", headers={"Host": "api.example.org", "Authorization": "Bearer " + device})
        response = connection.getresponse()
        response.read()
        connection.close()
        assert response.status == 308, response.status
        assert response.getheader("Location") == "https://api.example.org/v1/tasks", response.getheader("Location")
    finally:
        stop(nginx)


class Recorder(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    seen = []

    def do_GET(self):
        Recorder.seen.append({k.lower(): v for k, v in self.headers.items()})
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"{}")

    def log_message(self, *args):
        pass


def headers_the_proxy_adds(site_text, work, certificate, key, context):
    recorder = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Recorder)
    threading.Thread(target=recorder.serve_forever, daemon=True).start()
    http_port, https_port = free_ports(2)
    nginx = start_nginx(work, site_for_run(site_text, http_port, https_port, recorder.server_address[1],
                                           certificate, key))
    try:
        wait_for_port(https_port, nginx, "nginx")
        status, _, _ = tls_call(https_port, context, "GET", "/v1/tasks", "device-token-1")
        assert status == 200, status
        headers = Recorder.seen[-1]
        expected = {
            "authorization": "Bearer device-token-1",
            "x-real-ip": "127.0.0.1",
            "x-forwarded-for": "127.0.0.1",
            "x-forwarded-proto": "https",
            "host": "api.example.org",
        }
        assert {k: headers.get(k) for k in expected} == expected, headers
        # The administration routes' location passes the same headers on.
        status, _, _ = tls_call(https_port, context, "GET", "/v1/admin/devices", "admin-token-1")
        assert status == 200, status
        headers = Recorder.seen[-1]
        expected["authorization"] = "Bearer admin-token-1"
        assert {k: headers.get(k) for k in expected} == expected, headers
    finally:
        stop(nginx)
        recorder.shutdown()
        recorder.server_close()


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    binary = os.path.abspath(sys.argv[1])
    with open(sys.argv[2]) as f:
        site_text = f.read()
    if NGINX is None:
        return skip_or_fail("nginx is not installed (scripts/setup.sh installs it)")
    if not os.environ.get("VORANTIDE_TEST_DATABASE_URL", ""):
        return skip_or_fail("VORANTIDE_TEST_DATABASE_URL is not set")

    with own_database("tls_proxy") as (work, url):
        try:
            certificate, key = make_certificate(work)
            context = ssl.create_default_context(cafile=certificate)
            with serving(binary, url, work) as server:
                through_the_proxy_to_the_server(site_text, work, certificate, key, server.port, context)
                headers_the_proxy_adds(site_text, work, certificate, key, context)
        except BaseException:
            path = os.path.join(work, "error.log")
            if os.path.exists(path):
                sys.stderr.write("---- nginx error.log ----\n" + open(path, errors="replace").read()[-5000:] + "\n")
            raise
        print("the TLS proxy configuration passed")
        return 0


if __name__ == "__main__":
    sys.exit(main())
