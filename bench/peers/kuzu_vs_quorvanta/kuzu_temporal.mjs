// kuzu's side of the temporal-component figures of docs/perf/row-programs.md:
// N Person nodes with an integer id and a DATE born drawn uniformly from
// the same day range as bench/cypher/resident_row_bench.cpp's dated people
// (day -10,000 to 19,999 from 1970-01-01), then each query timed six times,
// the first a warm-up, and the median printed in milliseconds, until kuzu
// holds the result (the rows are not turned into JavaScript values).
//
//   node kuzu_temporal.mjs 1000000 1
//
// The arguments: the node count and kuzu's execution thread count.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import kuzu from "kuzu";

const nodes = Number(process.argv[2] ?? 1000000);
const threads = Number(process.argv[3] ?? 1);

const dir = fs.mkdtempSync(path.join(os.tmpdir(), "kuzu-temporal-"));
const db = new kuzu.Database(path.join(dir, "db"));
const conn = new kuzu.Connection(db);
conn.setMaxNumThreadForExec(threads);

await conn.query("CREATE NODE TABLE Person(id INT64, born DATE, PRIMARY KEY(id))");
// A fixed linear congruential sequence: the same graph on every run.
let state = 12n;
const next = () => {
  state = (state * 6364136223846793005n + 1442695040888963407n) & 0xffffffffffffffffn;
  return Number(state >> 33n);
};
const day = (n) => new Date(n * 86400000).toISOString().slice(0, 10);
const lines = [];
for (let i = 0; i < nodes; i++) lines.push(`${i},${day(-10000 + (next() % 30000))}`);
const csv = path.join(dir, "people.csv");
fs.writeFileSync(csv, lines.join("\n") + "\n");
await conn.query(`COPY Person FROM '${csv}'`);
await conn.query("CHECKPOINT");

// The statements of the figures that kuzu's date functions can say.
const queries = {
  "p.born.year": "MATCH (p:Person) RETURN date_part('year', p.born) AS y",
  "p.born.month, p.born.week, p.id":
    "MATCH (p:Person) RETURN date_part('month', p.born), date_part('week', p.born), p.id",
  "(p.born + duration('P1M')).day": "MATCH (p:Person) RETURN date_part('day', p.born + INTERVAL('1 month')) AS d",
};
const out = {};
for (const [name, text] of Object.entries(queries)) {
  const runs = [];
  for (let i = 0; i < 6; i++) {
    const start = process.hrtime.bigint();
    const result = await conn.query(text);
    const ms = Number(process.hrtime.bigint() - start) / 1e6;
    result.close();
    if (i > 0) runs.push(ms);
  }
  runs.sort((a, b) => a - b);
  out[name] = runs[Math.floor(runs.length / 2)];
}
console.log(JSON.stringify({ nodes, threads, median_ms: out }));
fs.rmSync(dir, { recursive: true, force: true });
