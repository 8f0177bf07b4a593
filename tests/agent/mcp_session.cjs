// Drives `zivodozu mcp` as an agent host would, with the official
// TypeScript client and its stdio transport, and prints a JSON report of
// what it saw for the calling test to check:
//   node mcp_session.cjs PROGRAM WORK_DIR MODEL_FILE
// The studio behind the program is scripted by the calling test. What is
// decided here is when to cancel (once the download of the cancelled wait
// has started: its part file shows in WORK_DIR/out) and which calls are
// in flight together.
"use strict";
const fs = require("fs");
const path = require("path");
const { Client } = require("@modelcontextprotocol/sdk/client/index.js");
const { StdioClientTransport } = require("@modelcontextprotocol/sdk/client/stdio.js");
const { CallToolResultSchema } = require("@modelcontextprotocol/sdk/types.js");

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
  await until(() => listing(out).some((name) => name.startsWith(".c.glb.")), "the partial file");
  report.during_cancelled = listing(out);
  abort.abort("the host gave up");
  try {
    await call;
    report.cancelled = "answered";
  } catch (e) {
    report.cancelled = "rejected";
  }
}

// Two paid generations at once, and a local call answered while both wait.
async function sideBySide(client, report) {
  let settled = 0;
  const generate = (output) => client
    .callTool({ name: "text", arguments: { prompt: output, wait: true, output } })
    .then((result) => { settled += 1; return result; });
  const both = [generate("two/a.glb"), generate("two/b.glb")];
  await new Promise((resolve) => setTimeout(resolve, 500));
  const start = Date.now();
  report.inspect_during = await client.callTool({ name: "inspect", arguments: { files: [model] } });
  report.inspect_during_ms = Date.now() - start;
  report.settled_at_inspect = settled;
  report.side_by_side = await Promise.all(both);
}

// A host that gives up after its own time-out still holds the ids that the
// progress carried, and resumes the paid task instead of paying again.
async function cutThenResumed(client, report) {
  const progress = [];
  try {
    await client.callTool({ name: "text", arguments: { prompt: "cut", wait: true, output: "cut.glb" } },
      undefined, { timeout: 2000, onprogress: (p) => progress.push(p) });
    report.cut = "answered";
  } catch (e) {
    report.cut = String(e.message || e);
  }
  report.cut_progress = progress;
  const ids = progress.length ? progress[0]._meta["zivodozu/task"] : {};
  report.resumed = await client.callTool({
    name: "task_wait", arguments: { operator_id: ids.operator_id, project: ids.project_id, output: "resumed.glb" } });
}

// The same kind of call as a task: answered at once, then polled.
async function asTask(client, report) {
  report.task_stream = [];
  const stream = client.experimental.tasks.callToolStream(
    { name: "text", arguments: { prompt: "as a task", wait: true, output: "task.glb" } },
    CallToolResultSchema, { task: { ttl: 60000 } });
  for await (const message of stream) report.task_stream.push(message);
  const created = report.task_stream.find((m) => m.type === "taskCreated");
  report.task_got = await client.experimental.tasks.getTask(created.task.taskId);
  report.task_result = await client.experimental.tasks.getTaskResult(created.task.taskId, CallToolResultSchema);
  report.task_list = await client.experimental.tasks.listTasks();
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
  report.failing = await client.callTool({ name: "balance", arguments: {} });
  // Calls run side by side: the cancelled one unwinds on its own.
  await until(() => listing(path.join(work, "out")).length === 0, "the cancelled download to go");
  report.after_cancel = listing(path.join(work, "out"));

  await sideBySide(client, report);
  await cutThenResumed(client, report);
  await asTask(client, report);
  report.preview = await client.callTool({ name: "preview", arguments: { models: [model], output: "p.png" } });
  // What a host hands its model: the picture itself, read back here.
  const image = (report.preview.content || []).find((c) => c.type === "image");
  if (image) {
    const png = Buffer.from(image.data, "base64");
    report.preview_image = { mimeType: image.mimeType, signature: png.subarray(1, 4).toString(),
                             width: png.readUInt32BE(16), height: png.readUInt32BE(20) };
  }
  report.work = listing(work);
  await client.close();
  report.log = log;
  process.stdout.write(JSON.stringify(report) + "\n");
}

main().catch((e) => {
  process.stderr.write(String(e && e.stack ? e.stack : e) + "\n");
  process.exit(1);
});
