// The kuzu half of the group-commit comparison: `callers` connections each
// run `per_caller` single-row CREATE statements (each its own auto-commit
// transaction), all at once, for `rounds` rounds; prints
// {"writes/s": [per round], "failed": n} as JSON.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import kuzu from "kuzu";

const [callers, perCaller, rounds] = process.argv.slice(2).map(Number);
const dir = fs.mkdtempSync(path.join(os.tmpdir(), "kuzu-commits-"));
const db = new kuzu.Database(path.join(dir, "db"));
const setup = new kuzu.Connection(db);
await setup.query("CREATE NODE TABLE K(i INT64, c INT64, PRIMARY KEY(i))");

const conns = [];
for (let c = 0; c < callers; c++) conns.push(new kuzu.Connection(db));
const prepared = [];
for (const conn of conns) prepared.push(await conn.prepare("CREATE (:K {i: $i, c: $c})"));

let next = 0;
let failed = 0;
const rates = [];
for (let r = 0; r < rounds; r++) {
  const first = next;
  next += callers * perCaller;
  const start = process.hrtime.bigint();
  await Promise.all(conns.map(async (conn, c) => {
    for (let k = 0; k < perCaller; k++) {
      const i = first + c * perCaller + k;
      // kuzu runs one write transaction at a time; a refused one is retried.
      for (;;) {
        try {
          await conn.execute(prepared[c], { i, c });
          break;
        } catch (e) {
          failed += 1;
          if (failed > 1000000) throw e;
        }
      }
    }
  }));
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  rates.push((callers * perCaller) / seconds);
}
const count = await (await setup.query("MATCH (k:K) RETURN count(k) AS n")).getAll();
console.log(JSON.stringify({ "writes/s": rates, failed, rows: Number(count[0].n) }));
fs.rmSync(dir, { recursive: true, force: true });
