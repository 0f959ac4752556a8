// The kuzu half of route.py: loads graph.json once, then for each thread
// count runs each query five times after a warm-up. Prints one JSON line:
// {load: seconds, timings: {threads: {name: median ms}}, withRows: {name: ms},
// answers: {name: rows}}: the rows of one more run on the first thread
// count, each a list in column order, and the time of that run with the rows
// turned into JavaScript values.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import kuzu from "kuzu";

const [graphFile, queriesFile, threadList] = process.argv.slice(2);
const graph = JSON.parse(fs.readFileSync(graphFile, "utf8"));
const queries = JSON.parse(fs.readFileSync(queriesFile, "utf8"));
const threads = threadList.split(",").map(Number);

const dir = fs.mkdtempSync(path.join(os.tmpdir(), "kuzu-route-"));
const db = new kuzu.Database(path.join(dir, "db"));
const conn = new kuzu.Connection(db);

await conn.query("CREATE NODE TABLE Person(id INT64, age INT64, city INT64, team STRING, PRIMARY KEY(id))");
await conn.query("CREATE REL TABLE KNOWS(FROM Person TO Person)");
const loadStart = process.hrtime.bigint();
const nodesCsv = path.join(dir, "nodes.csv");
const edgesCsv = path.join(dir, "edges.csv");
fs.writeFileSync(nodesCsv, graph.nodes.map((n) => n.join(",")).join("\n") + "\n");
fs.writeFileSync(edgesCsv, graph.edges.map(([a, b]) => `${a},${b}`).join("\n") + "\n");
await conn.query(`COPY Person FROM '${nodesCsv}'`);
await conn.query(`COPY KNOWS FROM '${edgesCsv}'`);
await conn.query("CHECKPOINT");
const load = Number(process.hrtime.bigint() - loadStart) / 1e9;

const timings = {};
const answers = {};
const withRows = {};
for (const t of threads) {
  conn.setMaxNumThreadForExec(t);
  timings[t] = {};
  for (const [name, text] of Object.entries(queries)) {
    // Timed until the query has run and its result is held by kuzu;
    // turning the rows into JavaScript objects (about 40 us a row) is left
    // out, and done once afterwards for the answer check.
    const runs = [];
    for (let i = 0; i < 6; i++) {
      const start = process.hrtime.bigint();
      const result = await conn.query(text);
      const ms = Number(process.hrtime.bigint() - start) / 1e6;
      result.close();
      if (i > 0) runs.push(ms);
    }
    runs.sort((a, b) => a - b);
    timings[t][name] = runs[Math.floor(runs.length / 2)];
    if (!(name in answers)) {
      const start = process.hrtime.bigint();
      const result = await conn.query(text);
      const rows = await result.getAll();
      withRows[name] = Number(process.hrtime.bigint() - start) / 1e6;
      answers[name] = rows.map((r) => Object.values(r).map((v) => (typeof v === "bigint" ? Number(v) : v)));
      result.close();
    }
  }
}
console.log(JSON.stringify({ load, timings, withRows, answers }));
fs.rmSync(dir, { recursive: true, force: true });
