// Browser side of bench/page_bench.sh: the page in headless Chromium against a running launcher.
//   node bench/page_bench.mjs list URL RUNS    one line per run: ms from navigation start to the first row
//   node bench/page_bench.mjs upload URL FILE  seconds from picking FILE to upload_finish's reply
import { openBrowser } from "../tests/e2e/harness.mjs";

const [mode, url, arg] = process.argv.slice(2);

async function firstRows(page, runs) {
  // Stamped in the task that puts the first row into the document.
  await page.context().addInitScript(() => {
    new MutationObserver((_, observer) => {
      if (!document.querySelector("#rows .row")) return;
      window.firstRowAt = performance.now();
      observer.disconnect();
    }).observe(document, { childList: true, subtree: true });
  });
  for (let run = 0; run < runs; run++) {
    await page.goto(url);
    const at = await page.waitForFunction(() => window.firstRowAt, null, { timeout: 0 });
    console.log((await at.jsonValue()).toFixed(1));
  }
}

async function upload(page, file) {
  await page.goto(url);
  await page.locator("#rows .row").first().waitFor({ timeout: 0 });
  const finished = page.waitForResponse((response) => new URL(response.url()).pathname === "/api/upload_finish", { timeout: 0 });
  const start = performance.now();
  await page.locator("#filePicker").setInputFiles(file);
  const reply = await finished;
  const seconds = (performance.now() - start) / 1000;
  if (!reply.ok()) throw new Error("upload_finish answered " + reply.status());
  console.log(seconds.toFixed(3));
}

const browser = await openBrowser();
try {
  if (mode === "list") await firstRows(browser.page, Number(arg));
  else if (mode === "upload") await upload(browser.page, arg);
  else throw new Error("usage: page_bench.mjs list URL RUNS | upload URL FILE");
} finally {
  await browser.close();
}
