// Browser side of bench/page_bench.sh: the page in headless Chromium against a running launcher.
//   node bench/page_bench.mjs list URL RUNS    one line per run: ms from navigation start to the first row
//   node bench/page_bench.mjs upload URL FILE  seconds from picking FILE to upload_finish's reply
//   node bench/page_bench.mjs fetchrate URL     requests per second of small GETs, 6 in flight
import { openBrowser } from "../tests/e2e/harness.mjs";

const [mode, url, arg] = process.argv.slice(2);

// Each run opens the page in a fresh tab, as a user opening the address would; navigating one tab
// again would also time the unloading of the previous document.
async function firstRows(page, runs) {
  await page.context().addInitScript(() => {
    // Stamped in the task that puts the first row into the document.
    new MutationObserver((_, observer) => {
      if (!document.querySelector("#rows .row")) return;
      window.firstRowAt = performance.now();
      observer.disconnect();
    }).observe(document, { childList: true, subtree: true });
  });
  for (let run = 0; run < runs; run++) {
    const tab = await page.context().newPage();
    await tab.goto(url);
    const at = await tab.waitForFunction(() => window.firstRowAt, null, { timeout: 0 });
    console.log((await at.jsonValue()).toFixed(1));
    await tab.close();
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

// The browser's own ceiling for many small requests: the chunk pipeline cannot beat it.
async function fetchRate(page) {
  await page.goto(url);
  const rate = await page.evaluate(async () => {
    const total = 600;
    let next = 0;
    const started = performance.now();
    const worker = async () => {
      while (next < total) {
        const response = await fetch("static/favicon.png?n=" + next++, { cache: "no-store" });
        await response.arrayBuffer();
      }
    };
    await Promise.all(Array.from({ length: 6 }, worker));
    return total / ((performance.now() - started) / 1000);
  });
  console.log(rate.toFixed(0));
}

const browser = await openBrowser();
try {
  if (mode === "list") await firstRows(browser.page, Number(arg));
  else if (mode === "upload") await upload(browser.page, arg);
  else if (mode === "fetchrate") await fetchRate(browser.page);
  else throw new Error("usage: page_bench.mjs list URL RUNS | upload URL FILE | fetchrate URL");
} finally {
  await browser.close();
}
