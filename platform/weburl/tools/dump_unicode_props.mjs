// Prints, as JSON, the character properties that gen_idna_tables.py reads from the npm
// package @unicode/unicode-<version> (which ships them as JavaScript modules).
//   node dump_unicode_props.mjs PACKAGEDIR > props.json
import { readFileSync } from 'node:fs';
import { pathToFileURL } from 'node:url';
import { join } from 'node:path';

const dir = process.argv[2];
const load = async (rel) => (await import(pathToFileURL(join(dir, rel)).href)).default;
const ranges = (list) => list.map((r) => [r.begin, r.end - 1]);

const bidiNames = {
  Left_To_Right: 'L', Right_To_Left: 'R', Arabic_Letter: 'AL', Arabic_Number: 'AN',
  European_Number: 'EN', European_Separator: 'ES', Common_Separator: 'CS',
  European_Terminator: 'ET', Other_Neutral: 'ON', Boundary_Neutral: 'BN', Nonspacing_Mark: 'NSM',
};
const joiningNames = {
  Left_Joining: 'L', Dual_Joining: 'D', Right_Joining: 'R', Transparent: 'T', Join_Causing: 'C',
};

const out = {
  package: JSON.parse(readFileSync(join(dir, 'package.json'), 'utf8')).name,
  bidi: {}, joining: {},
  mark: ranges(await load('General_Category/Mark/ranges.mjs')),
  assigned: ranges(await load('Binary_Property/Assigned/ranges.mjs')),
  full_composition_exclusion: ranges(await load('Binary_Property/Full_Composition_Exclusion/ranges.mjs')),
  canonical_decomposition: [],
};
for (const [name, short] of Object.entries(bidiNames))
  out.bidi[short] = ranges(await load(`Bidi_Class/${name}/ranges.mjs`));
for (const [name, short] of Object.entries(joiningNames))
  out.joining[short] = ranges(await load(`Joining_Type/${name}/ranges.mjs`));
for (const [cp, to] of await load('Decomposition_Mapping/Canonical/code-points.mjs'))
  out.canonical_decomposition.push([cp, to]);
process.stdout.write(JSON.stringify(out) + '\n');
