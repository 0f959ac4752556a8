// The kuzu half of the MERGE comparison, one statement form a process: a
// fresh database of `nodes` Person nodes (id as the primary key, loaded by
// COPY), then each batch of batches.json runs as one statement in its own
// transaction. Forms: merge3, the three-MERGE statement, and match_merge
// (kuzu's faster road for ids that all exist), MATCH of both nodes, then
// MERGE of the relationship. Prints {"ms": [per batch], "relationships": n}
// as JSON. The buffer pool is capped (QV_KUZU_BUFFER_MB, 4,096 by default):
// kuzu's default takes most of the machine's memory, which the machine's
// other work needs.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import kuzu from "kuzu";

const [nodes, batchesFile, form, threads] = [Number(process.argv[2]), process.argv[3], process.argv[4],
                                             Number(process.argv[5] || 1)];
const batches = JSON.parse(fs.readFileSync(batchesFile, "utf8"));
const forms = {
  merge3: "UNWIND $rows AS r MERGE (a:Person {id: r.src}) MERGE (b:Person {id: r.dst}) MERGE (a)-[:KNOWS]->(b)",
  match_merge: "UNWIND $rows AS r MATCH (a:Person {id: r.src}), (b:Person {id: r.dst}) MERGE (a)-[:KNOWS]->(b)",
};
const dir = fs.mkdtempSync(path.join(os.tmpdir(), "kuzu-merge-"));
const bufferBytes = Number(process.env.QV_KUZU_BUFFER_MB || 4096) * 1024 * 1024;
const db = new kuzu.Database(path.join(dir, "db"), bufferBytes);
const conn = new kuzu.Connection(db, threads);
await conn.query("CREATE NODE TABLE Person(id INT64, PRIMARY KEY(id))");
await conn.query("CREATE REL TABLE KNOWS(FROM Person TO Person)");
const csv = path.join(dir, "people.csv");
fs.writeFileSync(csv, Array.from({ length: nodes }, (_, i) => String(i)).join("\n") + "\n");
await conn.query(`COPY Person FROM '${csv}'`);
await conn.query("CHECKPOINT");
const statement = await conn.prepare(forms[form]);
const ms = [];
// The batches twice: the first pass creates every pair, the second finds
// every pair stored.
for (const rows of [...batches, ...batches]) {
  const start = process.hrtime.bigint();
  await conn.execute(statement, { rows });
  ms.push(Number(process.hrtime.bigint() - start) / 1e6);
}
const count = await (await conn.query("MATCH ()-[k:KNOWS]->() RETURN count(k) AS n")).getAll();
console.log(JSON.stringify({ ms, relationships: Number(count[0].n) }));
fs.rmSync(dir, { recursive: true, force: true });
