// An OPC UA client for the gateway's tests, driven by JSON lines on stdin:
// each request {"id": N, "op": ..., ...} is answered by one line
// {"id": N, "ok": true, ...} or {"id": N, "ok": false, "error": text};
// a subscription's notifications come as {"event": "change", ...} lines.
//   connect  {endpoint, mode: None|Sign|SignAndEncrypt, user, password,
//             cert, key, sessionTimeout}: a session (anonymous without user)
//   endpoints {endpoint}: the server's endpoints (URL, policy, mode), asked
//            over a discovery channel of its own
//   browse   {node}: the references of a node, with the targets' attributes
//   read     {nodes}: value, status, source timestamp of each
//   attrs    {node}: data type, value rank, array dimensions, access level
//   write    {node, type, value}: the write's status
//   subscribe {nodes, interval}: monitored items on Value
//   churn    {endpoint, count, parallel, user, password}: sessions opened
//            and dropped, every other one without closing it
//   huge     {service: read|browse, node, count}: one read (or browse) of
//            node count times
//   readloop {node, seconds}: reads of node, one after the other, for that
//            long; how many
//   close
"use strict";

const path = require("path");
const readline = require("readline");
const modules = path.join(__dirname, "..", "node_modules");
const opcua = require(path.join(modules, "node-opcua-client"));
const {OPCUACertificateManager} = require(path.join(modules, "node-opcua-certificate-manager"));

let client = null;
let session = null;
let subscription = null;

function emit(obj) {
    process.stdout.write(JSON.stringify(obj) + "\n");
}

function plain(value) {
    if (value === null || value === undefined) return null;
    if (ArrayBuffer.isView(value)) return Array.from(value);
    if (typeof value === "bigint") return Number(value);
    if (Array.isArray(value)) return value.map(plain);
    if (typeof value === "object" && value.toJSON) return value.toJSON();
    return value;
}

function dataValue(dv) {
    return {
        value: dv.value ? plain(dv.value.value) : null,
        status: dv.statusCode.name,
        code: dv.statusCode.value,
        source: dv.sourceTimestamp ? dv.sourceTimestamp.getTime() : null,
    };
}

const modes = {
    None: opcua.MessageSecurityMode.None,
    Sign: opcua.MessageSecurityMode.Sign,
    SignAndEncrypt: opcua.MessageSecurityMode.SignAndEncrypt,
};

// One certificate manager per PKI folder, for every client of the process.
const managers = {};
function certificates(folder) {
    if (!managers[folder]) {
        managers[folder] = new OPCUACertificateManager({
            rootFolder: folder, automaticallyAcceptUnknownCertificate: true});
    }
    return managers[folder];
}

async function connect(req) {
    const secure = req.mode && req.mode !== "None";
    const options = {
        applicationName: "brenlow-test-client",
        applicationUri: req.applicationUri || "urn:brenlow:test-client",
        securityMode: modes[req.mode || "None"],
        securityPolicy: secure ? opcua.SecurityPolicy.Basic256Sha256 : opcua.SecurityPolicy.None,
        endpointMustExist: false,
        connectionStrategy: {maxRetry: 0, initialDelay: 100, maxDelay: 200},
        requestedSessionTimeout: req.sessionTimeout || 60000,
        keepSessionAlive: true,
        defaultTransactionTimeout: req.timeout || 10000,
    };
    if (req.pki) options.clientCertificateManager = certificates(req.pki);
    if (req.cert) {
        options.certificateFile = req.cert;
        options.privateKeyFile = req.key;
    }
    client = opcua.OPCUAClient.create(options);
    await client.connect(req.endpoint);
    const identity = req.user
        ? {type: opcua.UserTokenType.UserName, userName: req.user, password: req.password}
        : {type: opcua.UserTokenType.Anonymous};
    session = await client.createSession(identity);
    return {};
}

async function endpoints(req) {
    const c = opcua.OPCUAClient.create({
        endpointMustExist: false, connectionStrategy: {maxRetry: 0},
        clientCertificateManager: certificates(req.pki)});
    try {
        await c.connect(req.endpoint);
        const list = await c.getEndpoints();
        return {endpoints: list.map((e) => ({
            url: e.endpointUrl, policy: e.securityPolicyUri.split("#")[1],
            mode: opcua.MessageSecurityMode[e.securityMode],
            server: e.server.applicationUri}))};
    } finally {
        await c.disconnect().catch(() => {});
    }
}

async function browse(req) {
    const result = await session.browse({
        nodeId: req.node, browseDirection: opcua.BrowseDirection.Forward,
        includeSubtypes: true, resultMask: 63, nodeClassMask: 0,
        referenceTypeId: req.references || "HierarchicalReferences"});
    return {
        status: result.statusCode.name,
        refs: (result.references || []).map((r) => ({
            node: r.nodeId.toString(), name: r.browseName.name,
            ns: r.browseName.namespaceIndex, display: r.displayName.text,
            cls: opcua.NodeClass[r.nodeClass], type: r.referenceTypeId.toString(),
        })),
    };
}

async function read(req) {
    const values = await session.read(req.nodes.map((n) => ({
        nodeId: n, attributeId: opcua.AttributeIds.Value})), opcua.TimestampsToReturn.Both);
    return {values: values.map(dataValue)};
}

async function attrs(req) {
    const ids = {
        dataType: opcua.AttributeIds.DataType, valueRank: opcua.AttributeIds.ValueRank,
        dims: opcua.AttributeIds.ArrayDimensions, access: opcua.AttributeIds.AccessLevel,
        userAccess: opcua.AttributeIds.UserAccessLevel,
        description: opcua.AttributeIds.Description,
    };
    const names = Object.keys(ids);
    const values = await session.read(names.map((n) => ({nodeId: req.node, attributeId: ids[n]})));
    const out = {};
    names.forEach((n, i) => {
        const v = values[i].value ? values[i].value.value : null;
        out[n] = n === "dataType" && v ? v.toString()
            : n === "description" && v ? v.text : plain(v);
    });
    return out;
}

async function write(req) {
    const dataType = opcua.DataType[req.type];
    const arrayType = Array.isArray(req.value) ? opcua.VariantArrayType.Array
        : opcua.VariantArrayType.Scalar;
    const status = await session.write({
        nodeId: req.node, attributeId: opcua.AttributeIds.Value,
        value: {value: {dataType, arrayType, value: req.value}}});
    return {status: status.name};
}

async function subscribe(req) {
    subscription = await session.createSubscription2({
        requestedPublishingInterval: req.interval || 100, requestedLifetimeCount: 600,
        requestedMaxKeepAliveCount: 10, maxNotificationsPerPublish: 0,
        publishingEnabled: true, priority: 1});
    for (const node of req.nodes) {
        const item = await subscription.monitor(
            {nodeId: node, attributeId: opcua.AttributeIds.Value},
            {samplingInterval: req.sampling || 50, discardOldest: true, queueSize: 100},
            opcua.TimestampsToReturn.Both);
        item.on("changed", (dv) => emit({event: "change", node, at: Date.now(),
                                         ...dataValue(dv)}));
    }
    return {};
}

// One session opened and dropped: closed, or left for the server to time out.
async function churnOne(req, abandon) {
    const c = opcua.OPCUAClient.create({
        applicationName: "brenlow-test-churn", endpointMustExist: false,
        connectionStrategy: {maxRetry: 0}, requestedSessionTimeout: 2000,
        clientCertificateManager: certificates(req.pki)});
    try {
        await c.connect(req.endpoint);
        const s = await c.createSession(
            {type: opcua.UserTokenType.UserName, userName: req.user, password: req.password});
        if (!abandon) await s.close();
        return true;
    } catch (err) {
        return false;
    } finally {
        await c.disconnect().catch(() => {});
    }
}

async function churn(req) {
    let opened = 0;
    for (let i = 0; i < req.count; i += req.parallel) {
        const round = [];
        for (let j = i; j < Math.min(req.count, i + req.parallel); ++j)
            round.push(churnOne(req, j % 2 === 1));
        opened += (await Promise.all(round)).filter((ok) => ok).length;
    }
    return {opened};
}

async function huge(req) {
    const nodes = [];
    for (let i = 0; i < req.count; ++i) {
        nodes.push(req.service === "browse"
            ? {nodeId: req.node, browseDirection: opcua.BrowseDirection.Forward,
               includeSubtypes: true, resultMask: 63, nodeClassMask: 0}
            : {nodeId: req.node, attributeId: opcua.AttributeIds.Value});
    }
    try {
        const results = req.service === "browse" ? await session.browse(nodes)
            : await session.read(nodes);
        return {status: results.length === req.count ? "Good" : "Short", count: results.length};
    } catch (err) {
        return {status: "Refused", error: String(err && err.message || err)};
    }
}

async function readloop(req) {
    const end = Date.now() + req.seconds * 1000;
    let count = 0;
    while (Date.now() < end) {
        await session.read({nodeId: req.node, attributeId: opcua.AttributeIds.Value});
        ++count;
    }
    return {count};
}

async function close() {
    if (subscription) await subscription.terminate().catch(() => {});
    if (session) await session.close().catch(() => {});
    if (client) await client.disconnect().catch(() => {});
    session = null;
    client = null;
    subscription = null;
    return {};
}

const ops = {connect, endpoints, browse, read, attrs, write, subscribe, churn, huge, readloop, close};

// Requests run one after the other, in the order they came.
let chain = Promise.resolve();
readline.createInterface({input: process.stdin}).on("line", (line) => {
    const req = JSON.parse(line);
    chain = chain.then(async () => {
        try {
            emit({id: req.id, ok: true, ...(await ops[req.op](req))});
        } catch (err) {
            emit({id: req.id, ok: false, error: String(err && err.message || err)});
        }
    });
}).on("close", () => {
    chain.then(close).then(() => process.exit(0));
});
