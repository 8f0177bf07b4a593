// Drives `zivodozu mcp` as an agent host would, with the official
// TypeScript client and its stdio transport, and prints a JSON report of
// what it saw for the calling test to check:
//   node mcp_session.cjs PROGRAM WORK_DIR MODEL_FILE
// The studio behind the program is scripted by the calling test. The one
// thing decided here is when to cancel: once the download of the cancelled
// wait has started (its part file shows in WORK_DIR/out).
"use strict";
const fs = require("fs");
const path = require("path");
const { Client } = require("@modelcontextprotocol/sdk/client/index.js");
const { StdioClientTransport } = require("@modelcontextprotocol/sdk/client/stdio.js");

const [program, work, model] = process.argv.slice(2);
const STEP_MS = 30000;

async function until(condition, what) {
  const end = Date.now() + STEP_MS;
  while (!condition()) {
    if (Date.now() > end) throw new Error("timed out waiting for " + what);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

function listing(dir) {
  return fs.existsSync(dir) ? fs.readdirSync(dir).sort() : [];
}

async function cancelledDownload(client, report) {
  const out = path.join(work, "out");
  const abort = new AbortController();
  const call = client.callTool(
    { name: "task_wait", arguments: { operator_id: "o2", project: "p2", output: "out/c.glb" } },
    undefined, { signal: abort.signal });
  await until(() => listing(out).some((name) => name.includes(".part.")), "the part file");
  report.during_cancelled = listing(out);
  abort.abort("the host gave up");
  try {
    await call;
    report.cancelled = "answered";
  } catch (e) {
    report.cancelled = "rejected";
  }
}

async function main() {
  const transport = new StdioClientTransport({ command: program, args: ["mcp"], cwd: work, env: process.env, stderr: "pipe" });
  let log = "";
  transport.stderr.on("data", (chunk) => { log += chunk; });
  const client = new Client({ name: "zivodozu-e2e", version: "1.0.0" });
  await client.connect(transport);
  const report = { server: client.getServerVersion(), capabilities: client.getServerCapabilities() };
  report.tools = (await client.listTools()).tools;
  report.balance = await client.callTool({ name: "balance", arguments: {} });

  report.text_progress = [];
  report.text = await client.callTool(
    { name: "text", arguments: { prompt: "a wooden barrel", wait: true, output: "a.glb" } },
    undefined, { onprogress: (p) => report.text_progress.push(p) });

  report.inspect = await client.callTool({ name: "inspect", arguments: { files: [model] } });
  report.bad = await client.callTool({ name: "export", arguments: { project: "P", format: "bmp" } });
  report.ping_after_bad = await client.ping();

  await cancelledDownload(client, report);
  // Calls run in turn: this answer comes once the cancelled one has unwound.
  report.failing = await client.callTool({ name: "balance", arguments: {} });
  report.after_cancel = listing(path.join(work, "out"));
  report.work = listing(work);
  await client.close();
  report.log = log;
  process.stdout.write(JSON.stringify(report) + "\n");
}

main().catch((e) => {
  process.stderr.write(String(e && e.stack ? e.stack : e) + "\n");
  process.exit(1);
});
