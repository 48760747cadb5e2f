// Reads one server the way gamedig's Source query does and prints what it
// found as one JSON object.
import { GameDig } from 'gamedig';

const port = Number(process.argv[2]);
const state = await GameDig.query({
  type: 'protocol-valve',
  host: '127.0.0.1',
  port,
  givenPortOnly: true,
  requestRules: true,
  maxRetries: 1,
  socketTimeout: 2000,
});
process.stdout.write(JSON.stringify({
  name: state.name,
  map: state.map,
  numplayers: state.numplayers,
  maxplayers: state.maxplayers,
  bots: state.bots.length,
  appId: state.raw.appId,
  steamId: String(state.raw.steamid),
  keywords: state.raw.tags,
  rules: state.raw.rules,
}) + '\n');
