// dm-armsim driven by Azure's own JavaScript management SDK, with its default retry and polling: what the
// SDK accepts from Azure it must accept from the simulator, and the simulator's refusals must reach it as
// Azure's would.
"use strict";

const assert = require("node:assert/strict");
const { spawnSync } = require("node:child_process");
const fs = require("node:fs");
const path = require("node:path");
const { test } = require("node:test");
const { NetworkManagementClient } = require("@azure/arm-network");
const { ManagementLockClient } = require("@azure/arm-locks");
const { EXAMPLES, SPOKES, HUBS, request, sleep, startSimulator, comparable } = require("./harness");

const RG = "spoke1-rg";
const VNET = "spoke1-vnet";
const VNET_ID = `/subscriptions/${SPOKES}/resourceGroups/${RG}/providers/Microsoft.Network/virtualNetworks/${VNET}`;
const tableId = (name) => `/subscriptions/${SPOKES}/resourceGroups/${RG}/providers/Microsoft.Network/routeTables/${name}`;

// Only the endpoint and the credential are set: retries and polling are the SDK's defaults.
const network = (sim, subscription = SPOKES) =>
  new NetworkManagementClient(sim.credential, subscription, { endpoint: sim.url });
const locks = (sim, subscription = SPOKES) =>
  new ManagementLockClient(sim.credential, subscription, { endpoint: sim.url });

async function withSimulator(args, body) {
  const sim = await startSimulator(args);
  try {
    await body(sim);
  } finally {
    await sim.stop();
  }
}

async function collect(iterable) {
  const items = [];
  for await (const item of iterable) items.push(item);
  return items;
}

// The status of every request the simulator answered for `method` on paths ending in `suffix`.
async function statusesOf(sim, method, suffix) {
  return (await sim.served())
    .filter((r) => r.method === method && r.target.split("?")[0].toLowerCase().endsWith(suffix.toLowerCase()))
    .map((r) => r.status);
}

test("lists follow nextLink pages to the end", () =>
  withSimulator(["--page-size", "2"], async (sim) => {
    const state = await sim.state();
    const expected = state.resources
      .filter((r) => r.type === "Microsoft.Network/routeTables" && r.id.startsWith(`/subscriptions/${SPOKES}/`))
      .map((r) => r.name);
    const tables = await collect(network(sim).routeTables.listAll());
    assert.deepEqual(tables.map((t) => t.name), expected);
    assert.ok(expected.length > 2, "more than one page");
    const subnets = await collect(network(sim).subnets.list(RG, VNET));
    assert.equal(subnets.length, 7);
    assert.ok((await sim.served()).some((r) => r.target.includes("skiptoken")), "pages were requested");
  }));

test("a subnet PUT is a long-running operation: Updating while it runs, Succeeded after", () =>
  withSimulator(["--lro-delay-ms", "600"], async (sim) => {
    const client = network(sim);
    const subnet = await client.subnets.get(RG, VNET, "web");
    // What the topology file says, else the default Azure fills in.
    const file = JSON.parse(fs.readFileSync(path.join(EXAMPLES, "topology.json"), "utf8"));
    const given = file.resources.find((r) => r.id === VNET_ID).properties.subnets.find((s) => s.name === "web").properties;
    assert.equal(subnet.privateEndpointNetworkPolicies, given.privateEndpointNetworkPolicies ?? "Disabled");
    assert.equal(subnet.privateLinkServiceNetworkPolicies, given.privateLinkServiceNetworkPolicies ?? "Enabled");
    assert.ok(Array.isArray(subnet.delegations));
    subnet.routeTable = { id: tableId("web-rt-dm") };
    const poller = await client.subnets.beginCreateOrUpdate(RG, VNET, "web", subnet);
    const during = await client.subnets.get(RG, VNET, "web");
    assert.equal(during.provisioningState, "Updating");
    const done = await poller.pollUntilDone();
    assert.equal(done.provisioningState, "Succeeded");
    assert.equal(done.routeTable.id, tableId("web-rt-dm"));
    assert.equal((await client.subnets.get(RG, VNET, "web")).provisioningState, "Succeeded");
  }));

test("sending back what was read changes nothing", () =>
  withSimulator([], async (sim) => {
    const client = network(sim);
    const before = await sim.state();
    const subnet = await client.subnets.get(RG, VNET, "app");
    await client.subnets.beginCreateOrUpdateAndWait(RG, VNET, "app", subnet);
    const table = await client.routeTables.get(RG, "app-rt");
    await client.routeTables.beginCreateOrUpdateAndWait(RG, "app-rt", table);
    const peering = await client.virtualNetworkPeerings.get(RG, VNET, "spoke1-to-hub");
    await client.virtualNetworkPeerings.beginCreateOrUpdateAndWait(RG, VNET, "spoke1-to-hub", peering);
    assert.deepEqual(comparable(await sim.state()), comparable(before));
  }));

test("a route table PUT changes the table and keeps who uses it", () =>
  withSimulator(["--lro-delay-ms", "100"], async (sim) => {
    const client = network(sim);
    const table = await client.routeTables.get(RG, "web-rt-dm");
    assert.equal(table.disableBgpRoutePropagation, false);
    table.disableBgpRoutePropagation = true;
    const done = await client.routeTables.beginCreateOrUpdateAndWait(RG, "web-rt-dm", table);
    assert.equal(done.disableBgpRoutePropagation, true);
    const used = await client.routeTables.get(RG, "web-rt");
    used.tags = { ...(used.tags || {}), checked: "yes" };
    const after = await client.routeTables.beginCreateOrUpdateAndWait(RG, "web-rt", used);
    assert.equal(after.tags.checked, "yes");
    assert.deepEqual(
      after.subnets.map((s) => s.id),
      [`${VNET_ID}/subnets/web`],
      "the subnets using the table are the server's to say",
    );
  }));

test("a peering deleted and created again is whole and Connected", () =>
  withSimulator(["--lro-delay-ms", "100"], async (sim) => {
    const client = network(sim);
    const before = await sim.state();
    for (const name of ["spoke1-to-vhub", "spoke1-to-hub"]) {
      const peering = await client.virtualNetworkPeerings.get(RG, VNET, name);
      await client.virtualNetworkPeerings.beginDeleteAndWait(RG, VNET, name);
      await assert.rejects(client.virtualNetworkPeerings.get(RG, VNET, name), (e) => e.statusCode === 404);
      const created = await client.virtualNetworkPeerings.beginCreateOrUpdateAndWait(RG, VNET, name, peering);
      assert.equal(created.peeringState, "Connected", name);
      assert.equal(created.useRemoteGateways, true, name);
    }
    assert.deepEqual(comparable(await sim.state()), comparable(before));
  }));

test("a lock round trip: created, listed, refusing a delete, removed", () =>
  withSimulator([], async (sim) => {
    // The VNet's own lock path: provider, no parent path, type and name.
    const at = [RG, "Microsoft.Network", "", "virtualNetworks", VNET];
    const lockClient = locks(sim);
    const lock = await lockClient.managementLocks.createOrUpdateAtResourceLevel(...at, "conformance-lock", {
      level: "CanNotDelete",
      notes: "conformance test",
    });
    assert.equal(lock.name, "conformance-lock");
    assert.equal(lock.level, "CanNotDelete");
    const listed = await collect(lockClient.managementLocks.listAtResourceLevel(...at));
    assert.ok(listed.some((l) => l.name === "conformance-lock"));
    await assert.rejects(
      network(sim).virtualNetworkPeerings.beginDeleteAndWait(RG, VNET, "spoke1-to-hub"),
      (e) => e.statusCode === 409 && e.code === "ScopeLocked",
    );
    await lockClient.managementLocks.deleteAtResourceLevel(...at, "conformance-lock");
    const left = await collect(lockClient.managementLocks.listAtResourceLevel(...at));
    assert.ok(!left.some((l) => l.name === "conformance-lock"));
    await network(sim).virtualNetworkPeerings.beginDeleteAndWait(RG, VNET, "spoke1-to-hub");
  }));

test("a second write of one resource while its operation runs is refused, and nothing of it is kept", () =>
  withSimulator(["--lro-delay-ms", "1500"], async (sim) => {
    const client = network(sim);
    const subnet = await client.subnets.get(RG, VNET, "web");
    const first = await client.subnets.beginCreateOrUpdate(RG, VNET, "web", {
      ...subnet,
      routeTable: { id: tableId("web-rt-dm") },
    });
    await assert.rejects(
      client.subnets.beginCreateOrUpdateAndWait(RG, VNET, "web", { ...subnet, routeTable: { id: tableId("shared-rt") } }),
      (e) =>
        e.statusCode === 409 &&
        e.code === "AnotherOperationInProgress" &&
        /Another operation on this or dependent resource is in progress/.test(e.message),
    );
    await first.pollUntilDone();
    assert.equal((await client.subnets.get(RG, VNET, "web")).routeTable.id, tableId("web-rt-dm"));
    // Sent again once the first has ended, it goes through.
    const again = await client.subnets.beginCreateOrUpdateAndWait(RG, VNET, "web", {
      ...subnet,
      routeTable: { id: tableId("shared-rt") },
    });
    assert.equal(again.routeTable.id, tableId("shared-rt"));
  }));

test("subnet writes of one VNet are serialized: the second is refused as retryable and the SDK retries it", () =>
  withSimulator(["--lro-delay-ms", "800"], async (sim) => {
    const client = network(sim);
    const web = await client.subnets.get(RG, VNET, "web");
    const app = await client.subnets.get(RG, VNET, "app");
    const first = await client.subnets.beginCreateOrUpdate(RG, VNET, "web", { ...web, routeTable: { id: tableId("web-rt-dm") } });
    const second = await client.subnets.beginCreateOrUpdateAndWait(RG, VNET, "app", {
      ...app,
      routeTable: { id: tableId("app-rt-dm") },
    });
    await first.pollUntilDone();
    assert.equal(second.routeTable.id, tableId("app-rt-dm"));
    assert.equal((await client.subnets.get(RG, VNET, "web")).routeTable.id, tableId("web-rt-dm"));
    const statuses = await statusesOf(sim, "PUT", "/subnets/app");
    assert.equal(statuses[0], 429, "refused while the web subnet's operation ran");
    assert.equal(statuses[statuses.length - 1], 200);
  }));

test("an operation that ends Failed reaches the SDK as the operation's error, and nothing changes", () =>
  withSimulator(["--lro-delay-ms", "100"], async (sim) => {
    const client = network(sim);
    const before = await sim.state();
    await sim.addFaults([
      {
        method: "PUT",
        path: "*/routeTables/shared-rt",
        operation: "Failed",
        code: "InternalServerError",
        message: "An error occurred while updating the route table.",
        times: 1,
      },
    ]);
    const table = await client.routeTables.get(RG, "shared-rt");
    await assert.rejects(
      client.routeTables.beginCreateOrUpdateAndWait(RG, "shared-rt", { ...table, disableBgpRoutePropagation: true }),
      (e) => /An error occurred while updating the route table/.test(e.message),
    );
    assert.deepEqual(comparable(await sim.state()), comparable(before));
    // The next write goes through.
    const done = await client.routeTables.beginCreateOrUpdateAndWait(RG, "shared-rt", {
      ...table,
      disableBgpRoutePropagation: true,
    });
    assert.equal(done.disableBgpRoutePropagation, true);
  }));

test("throttling: 429 SubscriptionRequestsThrottled with Retry-After, retried by the SDK; remaining counts reported", () =>
  withSimulator(["--throttle-writes", "2/1"], async (sim) => {
    const client = network(sim);
    const remaining = [];
    const table = await client.routeTables.get(RG, "shared-rt", {
      onResponse: (raw) => remaining.push(raw.headers.get("x-ms-ratelimit-remaining-subscription-reads")),
    });
    assert.equal(remaining[0], "249");
    for (let i = 0; i < 4; i++) {
      table.tags = { round: String(i) };
      const done = await client.routeTables.beginCreateOrUpdateAndWait(RG, "shared-rt", table);
      assert.equal(done.tags.round, String(i));
    }
    const statuses = await statusesOf(sim, "PUT", "/routeTables/shared-rt");
    assert.ok(statuses.includes(429), `some writes were throttled: ${statuses}`);
    assert.equal(statuses.filter((s) => s === 200).length, 4);
    // What a throttled reply looks like.
    const token = await sim.credential.getToken(`${sim.url}/.default`);
    let refused;
    for (let i = 0; i < 5 && !refused; i++) {
      const reply = await request(`${sim.url}${tableId("shared-rt")}?api-version=2024-05-01`, {
        method: "PUT",
        headers: { Authorization: `Bearer ${token.token}`, "Content-Type": "application/json" },
        body: JSON.stringify(table),
      });
      if (reply.status === 429) refused = reply;
    }
    assert.ok(refused, "a burst past the bucket is refused");
    assert.equal(refused.body.error.code, "SubscriptionRequestsThrottled");
    assert.match(refused.headers["retry-after"], /^[1-9][0-9]*$/);
    assert.ok(refused.headers["x-ms-request-id"]);
  }));

test("replies carry Azure's headers: 401 challenge, request and correlation IDs, no Content-Type when empty", () =>
  withSimulator(["--lro-delay-ms", "50"], async (sim) => {
    const unauthenticated = await request(`${sim.url}${tableId("web-rt")}?api-version=2024-05-01`);
    assert.equal(unauthenticated.status, 401);
    assert.match(
      unauthenticated.headers["www-authenticate"],
      /^Bearer authorization_uri="https:\/\/127\.0\.0\.1:\d+\/[^"]+", error="invalid_token", error_description="[^"]+"$/,
    );
    const bad = await request(`${sim.url}${tableId("web-rt")}?api-version=2024-05-01`, {
      headers: { Authorization: "Bearer not-a-token", "x-ms-correlation-request-id": "corr-1" },
    });
    assert.equal(bad.status, 401);
    assert.equal(bad.headers["x-ms-correlation-request-id"], "corr-1");
    assert.ok(bad.headers["x-ms-request-id"]);
    const token = await sim.credential.getToken(`${sim.url}/.default`);
    const auth = { Authorization: `Bearer ${token.token}` };
    const peering = `${VNET_ID}/virtualNetworkPeerings/spoke1-to-hub?api-version=2024-05-01`;
    const accepted = await request(`${sim.url}${peering}`, { method: "DELETE", headers: auth });
    assert.equal(accepted.status, 202);
    assert.equal(accepted.headers["content-type"], undefined);
    await sleep(100); // the delete's operation ends; until then another write of the peering is refused
    await network(sim).virtualNetworkPeerings.beginDeleteAndWait(RG, VNET, "spoke1-to-hub");
    const nothing = await request(`${sim.url}${peering}`, { method: "DELETE", headers: auth });
    assert.equal(nothing.status, 204);
    assert.equal(nothing.headers["content-type"], undefined);
    assert.ok(nothing.headers["x-ms-correlation-request-id"]);
  }));

test("switch then revert with dm-switch leaves the cloud equal, read through the SDK", () =>
  withSimulator(["--lro-delay-ms", "20"], async (sim) => {
    const read = async () => {
      const out = {};
      for (const subscription of [SPOKES, HUBS]) {
        const client = network(sim, subscription);
        out[subscription] = {
          tables: await collect(client.routeTables.listAll()),
          vnets: await collect(client.virtualNetworks.listAll()),
        };
      }
      return comparable(out);
    };
    const before = await read();
    const work = fs.mkdtempSync(path.join(sim.work, "switch-"));
    fs.copyFileSync(path.join(EXAMPLES, "accounts.yaml"), path.join(work, "accounts.yaml"));
    const run = (command) =>
      spawnSync(
        process.env.DM_SWITCH,
        [command, "--yes", "--input", "accounts.yaml", "--arm-endpoint", sim.url, "--authority-host", sim.url, "--ca-file",
          path.join(process.env.DM_CERT_DIR, "ca.pem"), "--controller", `${sim.url}/v2/api`],
        {
          cwd: work,
          encoding: "utf8",
          env: { ...process.env, DM_SECRET_APP1: "demo-secret-app1", DM_SECRET_CONTROLLER: "demo-secret-controller",
            DM_CONTROLLER_CID: "demo-controller-cid" },
        },
      );
    const switched = run("switch");
    assert.equal(switched.status, 0, switched.stdout + switched.stderr);
    assert.notDeepEqual(await read(), before, "the switch changed the cloud");
    const reverted = run("revert");
    assert.equal(reverted.status, 0, reverted.stdout + reverted.stderr);
    assert.deepEqual(await read(), before);
  }));
