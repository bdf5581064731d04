// A dm-armsim process per test, on a free port of 127.0.0.1, and a token credential that asks the
// simulator's own authority (client credentials), as an application would ask Azure AD.
"use strict";

const { spawn } = require("node:child_process");
const fs = require("node:fs");
const https = require("node:https");
const os = require("node:os");
const path = require("node:path");

const ARMSIM = required("DM_ARMSIM");
const CERT_DIR = required("DM_CERT_DIR");
const EXAMPLES = required("DM_EXAMPLES");

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run this test through ctest (tests/conformance/run.sh)`);
  return value;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The example topology's spoke subscription, resource group, VNet and the principal the simulator knows.
const SPOKES = "11111111-1111-1111-1111-111111111111";
const HUBS = "22222222-2222-2222-2222-222222222222";
const TENANT = "dddddddd-0000-0000-0000-000000000001";
const CLIENT_ID = "aaaaaaaa-0000-0000-0000-000000000001";
const CLIENT_SECRET = "demo-secret-app1";

/// One HTTPS request to the simulator; resolves to {status, headers, body (parsed JSON when it is)}.
function request(url, { method = "GET", headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = https.request(url, { method, headers }, (res) => {
      let text = "";
      res.setEncoding("utf8");
      res.on("data", (chunk) => (text += chunk));
      res.on("end", () => {
        let parsed = text;
        try {
          parsed = text ? JSON.parse(text) : undefined;
        } catch {
          // not JSON: keep the text
        }
        resolve({ status: res.statusCode, headers: res.headers, body: parsed });
      });
    });
    req.on("error", reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

/// A TokenCredential (@azure/core-auth) for a service principal of the simulated authority.
class SimulatorCredential {
  constructor(authorityHost, tenantId = TENANT, clientId = CLIENT_ID, clientSecret = CLIENT_SECRET) {
    Object.assign(this, { authorityHost, tenantId, clientId, clientSecret });
    this.requests = 0;
  }

  async getToken(scopes) {
    const scope = Array.isArray(scopes) ? scopes.join(" ") : scopes;
    const form = new URLSearchParams({
      grant_type: "client_credentials",
      client_id: this.clientId,
      client_secret: this.clientSecret,
      scope,
    }).toString();
    this.requests += 1;
    const reply = await request(`${this.authorityHost}/${encodeURIComponent(this.tenantId)}/oauth2/v2.0/token`, {
      method: "POST",
      headers: { "Content-Type": "application/x-www-form-urlencoded", "Content-Length": Buffer.byteLength(form) },
      body: form,
    });
    if (reply.status !== 200) {
      throw new Error(`the authority refused the token request: ${reply.status} ${reply.body && reply.body.error}`);
    }
    return { token: reply.body.access_token, expiresOnTimestamp: Date.now() + reply.body.expires_in * 1000 };
  }
}

/// Starts dm-armsim on `topology` (default: the example) with `args`; resolves to {url, stop(), state(), ...}.
async function startSimulator(args = [], topology = path.join(EXAMPLES, "topology.json")) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), "dm-conformance-"));
  const portFile = path.join(work, "port");
  const child = spawn(
    ARMSIM,
    ["--topology", topology, "--port", "0", "--port-file", portFile, "--cert-dir", CERT_DIR, ...args],
    { stdio: ["ignore", "pipe", "pipe"] },
  );
  let output = "";
  child.stdout.on("data", (chunk) => (output += chunk));
  child.stderr.on("data", (chunk) => (output += chunk));
  const exited = new Promise((resolve) => child.on("exit", resolve));
  for (let i = 0; i < 200 && !fs.existsSync(portFile); i++) {
    if (child.exitCode !== null) break;
    await sleep(25);
  }
  if (!fs.existsSync(portFile)) {
    child.kill("SIGKILL");
    throw new Error(`dm-armsim did not start: ${output}`);
  }
  const url = `https://127.0.0.1:${fs.readFileSync(portFile, "utf8").trim()}`;
  return {
    url,
    work,
    credential: new SimulatorCredential(url),
    /// The whole cloud as a topology document.
    state: async () => (await request(`${url}/_sim/state`)).body,
    /// Every request served so far: [{method, target, status, ...}].
    served: async () => (await request(`${url}/_sim/requests`)).body.requests,
    addFaults: async (faults) => {
      const reply = await request(`${url}/_sim/faults`, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ faults }),
      });
      if (reply.status !== 200) throw new Error(`faults refused: ${JSON.stringify(reply.body)}`);
    },
    stop: async () => {
      // The SDK keeps its connections open; the simulator would wait for them before it ends.
      if (child.exitCode === null) child.kill("SIGTERM");
      const timer = setTimeout(() => child.kill("SIGKILL"), 300);
      await exited;
      clearTimeout(timer);
      fs.rmSync(work, { recursive: true, force: true });
    },
  };
}

/// What "equal" compares: every property but etags and provisioning states (which Azure renews on every
/// write), with lists of resources in ID order (a resource created again comes last in its list, as in Azure).
function comparable(value) {
  if (Array.isArray(value)) {
    const items = value.map(comparable);
    if (items.every((item) => item && typeof item.id === "string")) items.sort((a, b) => a.id.localeCompare(b.id));
    return items;
  }
  if (value && typeof value === "object") {
    const out = {};
    for (const [key, item] of Object.entries(value)) {
      if (key !== "provisioningState" && key !== "etag") out[key] = comparable(item);
    }
    return out;
  }
  return value;
}

module.exports = {
  SPOKES,
  HUBS,
  TENANT,
  CLIENT_ID,
  CLIENT_SECRET,
  EXAMPLES,
  request,
  sleep,
  startSimulator,
  SimulatorCredential,
  comparable,
};
