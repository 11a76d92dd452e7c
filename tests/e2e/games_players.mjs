// Two real programs for the games' end-to-end cases: B hosts, A connects over loopback TCP, and
// each holds the other as a contact. Also what a Games view shows and how a game is challenged.
import { holds, startPair, until } from "./instances.mjs";

// Started programs are handed to `cleanups` as they come up, so a failure midway still stops them.
export async function startPlayers(cleanups) {
  const { ana, bob, bobAddress } = await startPair(cleanups);
  await bob.invoke("import_contact_card", { payload: (await ana.invoke("api_contact_card")).payload });
  await ana.invoke("import_contact_card", { payload: (await bob.invoke("api_contact_card")).payload });
  await until("each to list the other as a contact", async () => {
    const a = await ana.session.execute("return (window.lxmfContacts || []).some((c) => c.hash === arguments[0]);", [bobAddress]);
    const b = await bob.session.execute("return (window.lxmfContacts || []).length === 1;");
    return a && b;
  });
  return { ana, bob };
}

// A's challenge through its Games view's New game sheet, to its one contact; the contact's name.
export async function challenge(instance, appId) {
  await instance.session.execute("switchView('games');");
  await instance.session.click("#games-new-btn");
  return until("the contact in the sheet", () =>
    instance.session.execute(
      `const sheet = document.getElementById("games-new-sheet");
      const card = sheet && sheet.querySelector('.games-sheet-game-card[data-app-id="' + arguments[0] + '"]');
      const row = sheet && sheet.querySelector(".games-sheet-contact-row");
      if (!card || !row) return null;
      card.click();
      row.click();
      const name = row.querySelector(".games-sheet-contact-name").textContent;
      document.getElementById("games-sheet-send").click();
      return name;`,
      [appId],
    ),
  );
}

// Opens the first game of the instance's Games view.
export async function openFirstGame(instance) {
  await instance.session.execute("switchView('games');");
  await until("a game in the list", () =>
    instance.session.execute(`const row = document.querySelector("#games-session-list .games-session-row");
      if (!row) return false;
      row.click();
      return true;`),
  );
}

// Polls `script` (what a view shows) until `check` holds for its value, which it returns; a
// time-out names the last value seen.
export function shows(instance, script, what, check, limitMs) {
  return until(
    what,
    async () => {
      const view = await instance.session.execute(script);
      return holds(view, check(view));
    },
    limitMs,
  );
}
