// Drives the account page in headless Chromium against a running `serve`.
//   node accounts_page.cjs URL COOKIE JWT...
// The studio behind the server is scripted by the calling test; this script
// only acts as a person would and checks what the page shows. Exit status
// 0 when every check held.
"use strict";
const fs = require("fs");
const os = require("os");
const path = require("path");
const { chromium } = require("playwright-core");

const [url, cookie, ...jwts] = process.argv.slice(2);
const STEP_MS = 20000;

function check(condition, message) {
  if (!condition) throw new Error("check failed: " + message);
}

// No action may leave a whole cookie or JWT anywhere on the page.
async function noSecretsShown(page, after) {
  const shown = await page.evaluate(() => {
    const values = [...document.querySelectorAll("input, textarea")].map((e) => e.value);
    return document.body.innerText + "\n" + values.join("\n");
  });
  const cookieValue = cookie.split("=").slice(1).join("=");
  for (const secret of [cookie, cookieValue, ...jwts])
    check(!shown.includes(secret), `a whole secret is shown after ${after}`);
}

// Clicks, then waits until the listing that the action triggers is shown.
async function clickAndReload(page, locator) {
  const listed = page.waitForResponse(
    (r) => r.request().method() === "GET" && new URL(r.url()).pathname === "/api/accounts");
  await locator.click();
  await listed;
  await page.waitForFunction(() => !document.querySelector("#reload").disabled);
}

function row(page, name) {
  return page.locator(`tr[data-name="${name}"]`);
}

async function main() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "zivodozu-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
           "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
  try {
    const page = await context.newPage();
    page.setDefaultTimeout(STEP_MS);
    const external = [];
    page.on("request", (r) => { if (!r.url().startsWith(url)) external.push(r.url()); });
    page.on("dialog", (d) => d.accept());

    await page.goto(url);
    await page.locator("#empty").waitFor({ state: "visible" });

    // A cookie the studio refuses: the error shows beside the form.
    await page.fill("#cookie", "rejected-cookie-value");
    await page.click("#add-button");
    await page.locator("#add-msg.error").waitFor();
    check((await page.textContent("#add-msg")).includes("HTTP 400"), "refusal shown at the form");

    // Add through the form; the listing shows the masked cookie and grouped credits.
    await page.fill("#cookie", cookie);
    await page.fill("#name", "work");
    await clickAndReload(page, page.locator("#add-button"));
    await page.locator("#add-msg.ok").waitFor();
    const workText = await row(page, "work").innerText();
    check(workText.includes(cookie.slice(0, 8) + "…" + cookie.slice(-4)), "masked cookie listed: " + workText);
    check(workText.includes("12,345"), "grouped credits listed: " + workText);
    check(await row(page, "work").locator(".badge").count() === 1, "first account is active");
    check(await page.inputValue("#cookie") === "", "cookie field cleared after saving");
    await noSecretsShown(page, "add");

    // A second account, then make it the active one.
    await page.fill("#cookie", cookie + "2");
    await page.fill("#name", "play");
    await clickAndReload(page, page.locator("#add-button"));
    await row(page, "play").waitFor();
    await noSecretsShown(page, "second add");
    await clickAndReload(page, row(page, "play").getByRole("button", { name: "设为当前" }));
    await page.locator('tr.active[data-name="play"]').waitFor();
    check(await page.locator(".badge").count() === 1, "only one active account");
    check(await row(page, "work").getByRole("button", { name: "设为当前" }).isEnabled(), "work can be made active again");
    await noSecretsShown(page, "activate");

    // Re-mint the first account's JWT.
    await clickAndReload(page, row(page, "work").getByRole("button", { name: "重新换取 JWT" }));
    check((await row(page, "work").locator(".row-error").innerText()) === "", "re-mint without error");
    await noSecretsShown(page, "re-mint");

    // Delete, confirmed in the dialog.
    await clickAndReload(page, row(page, "play").getByRole("button", { name: "删除" }));
    await row(page, "play").waitFor({ state: "detached" });
    check(await row(page, "work").count() === 1, "the other account stays");
    await noSecretsShown(page, "delete");

    // Phone width: nothing runs off the side.
    await page.setViewportSize({ width: 390, height: 800 });
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    check(overflow <= 0, `page wider than a phone by ${overflow}px`);
    check(external.length === 0, "requests left the server: " + external.join(", "));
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
