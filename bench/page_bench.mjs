// Browser side of bench/page_bench.sh: the page in headless Chromium against a running launcher.
//   node bench/page_bench.mjs firstrow URL REFERENCE_URL RUNS
//       one line per run, "page_ms reference_ms": ms from navigation start to the first listing row
//       of our page at URL and of nginx's autoindex page of the same folder at REFERENCE_URL
//   node bench/page_bench.mjs upload URL FILE  seconds from picking FILE to upload_finish's reply
//   node bench/page_bench.mjs fetchrate URL     requests per second of small GETs, 6 in flight
import { openBrowser } from "../tests/e2e/harness.mjs";

const [mode, url, arg, runs] = process.argv.slice(2);

// The first listing row of each page: ours, and in nginx's autoindex the first link after "../".
const PAGE_ROW = "#rows .row";
const REFERENCE_ROW = 'pre a:not([href="../"])';

// Each run opens the page in a fresh tab, as a user opening the address would; navigating one tab
// again would also time the unloading of the previous document.
async function firstRowMs(context, address, selector) {
  const tab = await context.newPage();
  await tab.addInitScript((rowSelector) => {
    // Stamped in the task that puts the first row into the document.
    new MutationObserver((_, observer) => {
      if (!document.querySelector(rowSelector)) return;
      window.firstRowAt = performance.now();
      observer.disconnect();
    }).observe(document, { childList: true, subtree: true });
  }, selector);
  await tab.goto(address);
  const at = await tab.waitForFunction(() => window.firstRowAt, null, { timeout: 0 });
  const ms = await at.jsonValue();
  await tab.close();
  return ms;
}

// The two sides alternate, each taking the first turn every other run, after one untimed run of
// each: the browser's first tabs pay its own start-up, whichever page they show.
async function firstRows(context, pageURL, referenceURL, count) {
  const sides = [() => firstRowMs(context, pageURL, PAGE_ROW), () => firstRowMs(context, referenceURL, REFERENCE_ROW)];
  for (const side of sides) await side();
  for (let run = 0; run < count; run++) {
    const ms = [0, 0];
    for (const index of run % 2 ? [1, 0] : [0, 1]) ms[index] = await sides[index]();
    console.log(ms.map((value) => value.toFixed(1)).join(" "));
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
  if (mode === "firstrow") await firstRows(browser.context, url, arg, Number(runs));
  else if (mode === "upload") await upload(browser.page, arg);
  else if (mode === "fetchrate") await fetchRate(browser.page);
  else throw new Error("usage: page_bench.mjs firstrow URL REFERENCE_URL RUNS | upload URL FILE | fetchrate URL");
} finally {
  await browser.close();
}
