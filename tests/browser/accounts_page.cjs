// Drives the account page in headless Chromium against a running `serve`.
//   node accounts_page.cjs flow URL COOKIE JWT...   add, switch, re-mint, delete
//   node accounts_page.cjs rows URL COUNT LOOKUP_MS many accounts, slow lookups
//   node accounts_page.cjs errors URL               failed lookups and actions
//   node accounts_page.cjs follow URL PROGRAM HOME  the page follows a terminal
// The studio behind the server is scripted by the calling test; this script
// only acts as a person would and checks what the page shows. Screenshots
// go to $ARTIFACTS when it is set; with $SERVE_PID the script stops the
// server itself to see how the page takes that. Exit status 0 when every
// check held.
"use strict";
const fs = require("fs");
const os = require("os");
const path = require("path");
const { chromium } = require("playwright-core");

const [mode, url, ...rest] = process.argv.slice(2);
const STEP_MS = 20000;
const DESKTOP = { width: 1280, height: 800 };
const PHONE = { width: 390, height: 844 };

function check(condition, message) {
  if (!condition) throw new Error("check failed: " + message);
}

function row(page, name) {
  return page.locator(`tr[data-name="${name}"]`);
}

// Clicks, then waits until the stored accounts are shown anew and every
// live lookup that started has come in.
async function clickAndReload(page, locator) {
  const before = await page.evaluate(() => Number(document.querySelector("#accounts").dataset.shown || 0));
  await locator.click();
  await page.waitForFunction((n) => {
    const table = document.querySelector("#accounts");
    return Number(table.dataset.shown || 0) > n && table.dataset.pending === "0" && document.body.dataset.acting === "0";
  }, before);
}

// Every live lookup that started has come in.
function settled(page, timeout) {
  return page.waitForFunction(() => document.querySelector("#accounts").dataset.pending === "0" &&
    !document.querySelector('tr[data-state="loading"]'), null, { timeout: timeout || STEP_MS });
}

// How many account rows show whole in the window, scrolled to the top.
function rowsOnFirstScreen(page) {
  return page.evaluate(() => {
    window.scrollTo(0, 0);
    return [...document.querySelectorAll("tr[data-name]")]
      .filter((tr) => tr.getBoundingClientRect().bottom <= window.innerHeight).length;
  });
}

// Console errors and uncaught exceptions; a policy violation shows here too.
function watchConsole(page) {
  const errors = [];
  page.on("console", (m) => { if (m.type() === "error") errors.push(m.text()); });
  page.on("pageerror", (e) => errors.push(String(e)));
  return errors;
}

async function screenshot(page, name) {
  if (!process.env.ARTIFACTS) return;
  fs.mkdirSync(process.env.ARTIFACTS, { recursive: true });
  await page.screenshot({ path: path.join(process.env.ARTIFACTS, name + ".png"), fullPage: true });
}

// Every row's three buttons side by side on one line.
async function buttonsInOneLine(page) {
  return page.evaluate(() => [...document.querySelectorAll("tr[data-name]")].every((tr) => {
    const tops = [...tr.querySelectorAll(".actions button")].map((b) => Math.round(b.getBoundingClientRect().top));
    return tops.length === 3 && tops.every((t) => t === tops[0]);
  }));
}

// Where the columns start: the same before and after anything fills in.
function columnEdges(page) {
  return page.evaluate(() => [...document.querySelectorAll("#accounts th")].map((th) => Math.round(th.getBoundingClientRect().left)));
}

// Nothing sticks out of its cell, and the page is no wider than the window.
async function nothingOverflows(page) {
  return page.evaluate(() => {
    const cells = [...document.querySelectorAll("#accounts td")].filter((td) => td.scrollWidth > td.clientWidth + 1);
    return cells.length === 0 && document.documentElement.scrollWidth <= window.innerWidth;
  });
}

// Waits until the page itself can no longer reach the service. Polled
// from here: waitForFunction does not await a predicate's promise, and a
// pending promise would count as done at once.
async function stopServer(page) {
  process.kill(Number(process.env.SERVE_PID), "SIGINT");
  const health = url + "api/health";
  for (const end = Date.now() + STEP_MS; ; await new Promise((r) => setTimeout(r, 100))) {
    const gone = await page.evaluate(async (h) => {
      try { await fetch(h); return false; } catch (e) { return true; }
    }, health);
    if (gone) return;
    if (Date.now() > end) throw new Error("the service still answers after SIGINT");
  }
}

async function flow(page, cookie, jwts) {
  const consoleErrors = watchConsole(page);
  const external = [];
  page.on("request", (r) => { if (!r.url().startsWith(url) && !r.url().startsWith("data:")) external.push(r.url()); });

  // No action may leave a whole cookie or JWT anywhere on the page.
  async function noSecretsShown(after) {
    const shown = await page.evaluate(() => {
      const values = [...document.querySelectorAll("input, textarea")].map((e) => e.value);
      return document.body.innerText + "\n" + values.join("\n");
    });
    const cookieValue = cookie.split("=").slice(1).join("=");
    for (const secret of [cookie, cookieValue, ...jwts])
      check(!shown.includes(secret), `a whole secret is shown after ${after}`);
  }

  await page.goto(url);
  await page.locator("#empty").waitFor({ state: "visible" });
  await page.waitForFunction(() => !document.querySelector("#reload").disabled);
  check(consoleErrors.length === 0, "a clean load logs no console error: " + consoleErrors.join(" | "));

  // A cookie the studio refuses: the error shows beside the form.
  await page.fill("#cookie", "rejected-cookie-value");
  await page.click("#add-button");
  await page.locator("#add-msg.error").waitFor();
  check((await page.textContent("#add-msg")).includes("HTTP 400"), "refusal shown at the form");

  // A name the page could not address afterwards is refused.
  await page.fill("#cookie", cookie);
  await page.fill("#name", "..");
  await page.click("#add-button");
  await page.waitForFunction(() => document.querySelector("#add-msg").textContent.includes("无效的账号名"));

  // Add through the form; the listing shows the masked cookie and grouped credits.
  await page.fill("#cookie", cookie);
  await page.fill("#name", "work");
  await clickAndReload(page, page.locator("#add-button"));
  await page.locator("#add-msg.ok").waitFor();
  const workText = await row(page, "work").innerText();
  check(workText.includes(cookie.slice(0, 8) + "…" + cookie.slice(-4)), "masked cookie listed: " + workText);
  check(workText.includes("12,345"), "grouped credits listed: " + workText);
  check(await row(page, "work").locator(".badge:visible").count() === 1, "first account is active");
  check(await page.inputValue("#cookie") === "", "cookie field cleared after saving");
  await noSecretsShown("add");

  // A second account, then make it the active one.
  await page.fill("#cookie", cookie + "2");
  await page.fill("#name", "play");
  await clickAndReload(page, page.locator("#add-button"));
  await row(page, "play").waitFor();
  await noSecretsShown("second add");
  await clickAndReload(page, page.getByRole("button", { name: "设为当前 play" }));
  await page.locator('tr.active[data-name="play"]').waitFor();
  check(await page.locator(".badge:visible").count() === 1, "only one active account");
  check(await page.getByRole("button", { name: "设为当前 work" }).isEnabled(), "work can be made active again");
  await noSecretsShown("activate");

  // Re-mint the first account's JWT.
  await clickAndReload(page, page.getByRole("button", { name: "重新换取 JWT work" }));
  check((await row(page, "work").locator(".row-error").innerText()) === "", "re-mint without error");
  await noSecretsShown("re-mint");

  // Delete, confirmed in the dialog.
  await clickAndReload(page, page.getByRole("button", { name: "删除 play" }));
  await row(page, "play").waitFor({ state: "detached" });
  check(await row(page, "work").count() === 1, "the other account stays");
  await noSecretsShown("delete");
  check(external.length === 0, "requests left the server: " + external.join(", "));
}

// Many stored accounts behind a studio that takes LOOKUP_MS per lookup: all
// of them on screen before any lookup could have ended, each filled in as
// its own lookup ends, ten lookups side by side. Times are measured in the
// page from the start of navigation; the bounds are whole lookups, so a
// busy machine does not fail them, while a page that waits for lookups, or
// looks accounts up one (or six) at a time, cannot pass.
async function rows(page, count, lookupMs) {
  await page.addInitScript((wanted) => {
    const seen = { shown: null, fills: {} };
    window.__seen = seen;
    const observe = () => {
      const listed = document.querySelectorAll("tr[data-name]");
      if (listed.length < wanted) return;
      if (seen.shown === null) seen.shown = performance.now();
      for (const tr of listed)
        if (tr.dataset.state !== "loading" && !(tr.dataset.name in seen.fills)) seen.fills[tr.dataset.name] = performance.now();
    };
    new MutationObserver(observe).observe(document, { childList: true, subtree: true, attributes: true });
  }, count);
  const consoleErrors = watchConsole(page);
  await page.setViewportSize(DESKTOP);
  await page.goto(url);

  await page.waitForFunction(() => window.__seen.shown !== null);
  const atShown = await page.evaluate(() => ({
    rows: document.querySelectorAll("tr[data-name]").length,
    loading: document.querySelectorAll('tr[data-state="loading"]').length,
    names: [...document.querySelectorAll("tr[data-name] .name")].map((n) => n.textContent),
  }));
  check(atShown.rows === count && atShown.loading === count, "every stored account is listed, marked as loading");
  check(atShown.names.every((n) => n), "each row names its account");
  check(!(await page.locator("#reload").isDisabled()), "刷新 is usable while lookups are still running");
  const edges = await columnEdges(page);
  await screenshot(page, "rows-loading-1280x800");

  await page.waitForFunction((n) => Object.keys(window.__seen.fills).length === n, count, { timeout: 60000 });
  const seen = await page.evaluate(() => window.__seen);
  const fills = Object.values(seen.fills).sort((a, b) => a - b);
  const filled = fills[fills.length - 1];
  const firstWave = fills.filter((t) => t < fills[0] + lookupMs / 2).length;
  console.error(`timing: ${count} stored accounts on screen after ${Math.round(seen.shown)} ms, first row filled ` +
                `after ${Math.round(fills[0])} ms (${firstWave} within half a lookup of it), all filled after ` +
                `${Math.round(filled)} ms; one lookup takes ${lookupMs} ms`);
  check(seen.shown < lookupMs, `stored accounts shown only after ${Math.round(seen.shown)} ms`);
  check(fills[0] > seen.shown, "rows fill in after they are shown");
  check(firstWave >= 10, `only ${firstWave} lookups ran side by side`);
  // Twenty accounts, ten at a time: the second wave ends about one lookup after the first.
  check(filled - fills[0] < 1.5 * lookupMs, `the last row filled ${Math.round(filled - fills[0])} ms after the first`);
  check(await page.locator('tr[data-state="ready"]').count() === count, "every lookup filled its row");
  check(JSON.stringify(await columnEdges(page)) === JSON.stringify(edges), "columns stay put as rows fill in");
  check(await buttonsInOneLine(page), "each row's buttons in one line at desktop width");
  check(await nothingOverflows(page), "long values wrap inside their cells");
  check(consoleErrors.length === 0, "a clean load logs no console error: " + consoleErrors.join(" | "));
  // The credit column: a date given without a time shows without one, and
  // no date breaks across lines.
  const notes = await page.evaluate(() => [...document.querySelectorAll("tr[data-name] .credit-note")].map((note) => ({
    text: note.textContent,
    dateLines: note.querySelector(".date").getClientRects().length,
  })));
  check(notes.length === count, `every row shows its expiring credits (${notes.length})`);
  check(notes.every((n) => n.text === "300 于 2026-01-31 过期"), "a date without a time stays one: " + notes[0].text);
  check(notes.every((n) => n.dateLines === 1), "no date wraps in the 积分 column");
  await screenshot(page, "rows-1280x800");
  await page.setViewportSize(PHONE);
  check(await nothingOverflows(page), "nothing runs off the side of a phone");
  const onPhone = await rowsOnFirstScreen(page);
  check(onPhone >= 3, `only ${onPhone} accounts on a phone's first screen`);
  await screenshot(page, "rows-390x844");
}

// A terminal switches the active account and removes another while the
// page is open: the page shows both within seconds, without a click and
// without asking the studio again.
async function follow(page, program, home) {
  const { execFileSync } = require("child_process");
  const lookups = [];
  page.on("request", (r) => { if (new URL(r.url()).pathname.startsWith("/api/live")) lookups.push(r.url()); });
  await page.setViewportSize(DESKTOP);
  await page.goto(url);
  await page.waitForFunction(() => document.querySelectorAll('tr[data-state="ready"]').length === 3);
  check(await page.locator('tr.active[data-name="alice"]').count() === 1, "alice starts as the active account");
  check(await page.locator(".badge:visible").count() === 1, "one account is marked as the current one");
  const before = lookups.length;

  const terminal = { env: { ...process.env, HOME: home }, stdio: "pipe" };
  const started = Date.now();
  execFileSync(program, ["account", "use", "carol"], terminal);
  execFileSync(program, ["account", "remove", "bob"], terminal);
  await page.waitForFunction(() =>
    document.querySelector('tr.active[data-name="carol"]') && !document.querySelector('tr[data-name="bob"]') &&
    [...document.querySelectorAll(".badge")].filter((b) => b.offsetParent !== null).length === 1, null,
    { timeout: 10000 });
  const seconds = (Date.now() - started) / 1000;
  console.error(`timing: the page showed the terminal's change after ${seconds.toFixed(1)} s`);
  check(seconds < 5, `the change showed only after ${seconds} s`);
  check(lookups.length === before, "following the store asks the studio nothing: " + lookups.slice(before).join(", "));
  check(await page.getByRole("button", { name: "设为当前 alice" }).isEnabled(), "alice can be made active again");
  await screenshot(page, "follow-1280x800");
}

// A refused cookie exchange, a failed re-mint, and a service that stops.
async function errors(page) {
  await page.setViewportSize(DESKTOP);
  await page.goto(url);
  await row(page, "expired").waitFor();
  const edges = await columnEdges(page);
  await settled(page, 30000);

  const expired = row(page, "expired");
  const shown = await expired.innerText();
  check(shown.includes("会话已失效"), "a refused cookie exchange shows the session invalid: " + shown);
  check(!shown.includes("剩余"), "no time left shown beside a refused session: " + shown);
  check(await expired.locator(".row-error:not(:empty)").count() === 1, "the lookup's error shows once");
  check(JSON.stringify(await columnEdges(page)) === JSON.stringify(edges), "columns stay put when an error appears");

  await page.getByRole("button", { name: "重新换取 JWT expired" }).click();
  await page.waitForFunction(() =>
    document.querySelector('tr[data-name="expired"] .row-error').textContent.startsWith("「重新换取 JWT」失败"), null,
    { timeout: 30000 });
  const after = await expired.innerText();
  check(await expired.locator(".row-error:not(:empty)").count() === 1, "one error per row");
  check(after.split("[Kavro Error 401]").length === 2, "the failure is shown once: " + after);
  check(JSON.stringify(await columnEdges(page)) === JSON.stringify(edges), "columns stay put after a failed action");
  check(await buttonsInOneLine(page), "each row's buttons in one line at desktop width");
  check(await nothingOverflows(page), "long names, e-mails and errors wrap inside their cells");
  await screenshot(page, "errors-1280x800");
  await page.setViewportSize(PHONE);
  check(await nothingOverflows(page), "nothing runs off the side of a phone");
  await screenshot(page, "errors-390x844");

  // The service stops: what is on the page is no longer current.
  await stopServer(page);
  await page.click("#reload");
  await page.locator("#list-msg.warn").waitFor();
  check(await page.locator("#accounts.stale").count() === 1, "the list is marked stale");
  check((await page.textContent("#stamp")).includes("已过时"), "the time stamp says it is out of date");
  await screenshot(page, "stale-390x844");
}

async function main() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "zivodozu-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    viewport: DESKTOP,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
           "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
  try {
    const page = await context.newPage();
    page.setDefaultTimeout(STEP_MS);
    page.on("dialog", (d) => d.accept());
    if (mode === "flow") await flow(page, rest[0], rest.slice(1));
    else if (mode === "rows") await rows(page, Number(rest[0]), Number(rest[1]));
    else if (mode === "errors") await errors(page);
    else if (mode === "follow") await follow(page, rest[0], rest[1]);
    else throw new Error("unknown mode " + mode);
    console.log("browser checks passed");
  } finally {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e.stack || String(e));
  process.exit(1);
});
