// The kuzu half of the node-load comparison: a fresh database, then
// `nodes` Person nodes created by `UNWIND $rows AS r CREATE (:Person {id:
// r.id, name: r.name})` in statements of `batch` rows, each its own
// transaction, on `threads` execution threads. The rows are made here as
// the Python side makes them ({id: i, name: "p" + i}). Prints {"ms": [per
// statement], "nodes": n} as JSON. The buffer pool is capped as in
// kuzu_merge.mjs (QV_KUZU_BUFFER_MB, 4,096 by default).
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import kuzu from "kuzu";

const [nodes, batch, threads] = [Number(process.argv[2]), Number(process.argv[3]), Number(process.argv[4] || 1)];
const dir = fs.mkdtempSync(path.join(os.tmpdir(), "kuzu-create-"));
const bufferBytes = Number(process.env.QV_KUZU_BUFFER_MB || 4096) * 1024 * 1024;
const db = new kuzu.Database(path.join(dir, "db"), bufferBytes);
const conn = new kuzu.Connection(db, threads);
await conn.query("CREATE NODE TABLE Person(id INT64, name STRING, PRIMARY KEY(id))");
const statement = await conn.prepare("UNWIND $rows AS r CREATE (:Person {id: r.id, name: r.name})");
const ms = [];
for (let lo = 0; lo < nodes; lo += batch) {
  const rows = [];
  for (let i = lo; i < Math.min(nodes, lo + batch); i++) rows.push({ id: i, name: `p${i}` });
  const start = process.hrtime.bigint();
  await conn.execute(statement, { rows });
  ms.push(Number(process.hrtime.bigint() - start) / 1e6);
}
const count = await (await conn.query("MATCH (p:Person) RETURN count(p) AS n")).getAll();
console.log(JSON.stringify({ ms, nodes: Number(count[0].n) }));
fs.rmSync(dir, { recursive: true, force: true });
