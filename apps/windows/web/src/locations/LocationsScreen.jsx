import { useMemo, useState } from 'preact/hooks';
import { Icon } from '../app/Icon.jsx';
import { Flag } from '../home/Flag.jsx';
import { cityLabels } from '../home/home_kind.js';
import { countryGroups, searchGroups } from './location_groups.js';

export function LocationsScreen({ app }) {
  const { t, locale, relays, selectedRelay, settingsLocked: locked } = app;
  const [query, setQuery] = useState('');
  const [expanded, setExpanded] = useState(() => new Set());

  const labels = useMemo(() => cityLabels(relays), [relays]);
  const groups = useMemo(() => countryGroups(relays, locale), [relays, locale]);
  const shown = useMemo(() => searchGroups(groups, relays, query), [groups, relays, query]);
  const searching = query.trim() !== '';

  const connectedId = app.active && app.status && app.status.relay_id ? app.status.relay_id : null;
  const currentIndex = searching ? -1 : relays.findIndex((r) => r.id === (connectedId ?? selectedRelay));

  const label = (i) => t('relay.option', { country: groupName(i), city: labels[i] });
  const nameOf = new Map(groups.map((g) => [g.code, g.name]));
  function groupName(i) {
    return nameOf.get(relays[i].country);
  }

  function toggleCountry(code) {
    setExpanded((s) => {
      const n = new Set(s);
      if (n.has(code)) n.delete(code);
      else n.add(code);
      return n;
    });
  }

  return (
    <section class="screen locations">
      <h2>{t('loc.title')}</h2>
      <label class="search">
        <Icon name="search" size={18} />
        <span class="visually-hidden">{t('loc.search')}</span>
        <input
          type="search"
          placeholder={t('loc.search')}
          spellcheck={false}
          autocomplete="off"
          value={query}
          onInput={(e) => setQuery(e.currentTarget.value)}
        />
      </label>
      {locked ? <p class="note-line">{t('home.location.locked')}</p> : null}
      {relays.length === 0 ? <p class="note-line">{t('relay.none')}</p> : null}

      {currentIndex >= 0 ? (
        <>
          <h3 class="group-head">{t('loc.current')}</h3>
          <div class="row current-row">
            <Flag code={relays[currentIndex].country} small />
            <span class="row-text">
              <span class="row-title">{label(currentIndex)}</span>
              <span class="caption">{t(connectedId ? 'loc.connected' : 'loc.selected')}</span>
            </span>
            <Icon name="check" size={18} />
          </div>
        </>
      ) : null}

      {relays.length > 0 ? (
        <>
          <h3 class="group-head">{t('loc.all')}</h3>
          {shown.length === 0 ? (
            <p class="note-line">{t('loc.empty')}</p>
          ) : (
            <ul class="country-list">
              {shown.map((g) => {
                if (g.items.length === 1) {
                  const i = g.items[0];
                  const selected = relays[i].id === selectedRelay;
                  return (
                    <li key={g.code}>
                      <button
                        type="button"
                        class="row"
                        aria-pressed={selected}
                        aria-label={label(i)}
                        disabled={locked}
                        onClick={() => app.pickRelay(relays[i].id)}
                      >
                        <Flag code={g.code} small />
                        <span class="row-text">
                          <span class="row-title">{g.name}</span>
                          <span class="caption">{labels[i]}</span>
                        </span>
                        <Icon name={selected ? 'check' : 'chevron'} size={18} />
                      </button>
                    </li>
                  );
                }
                const open = searching || expanded.has(g.code);
                return (
                  <li key={g.code}>
                    <button
                      type="button"
                      class="row"
                      aria-expanded={open}
                      onClick={() => toggleCountry(g.code)}
                    >
                      <Flag code={g.code} small />
                      <span class="row-text">
                        <span class="row-title">{g.name}</span>
                        <span class="caption">{t('loc.cities', { count: g.items.length })}</span>
                      </span>
                      <Icon name="down" size={18} class={open ? 'turned' : undefined} />
                    </button>
                    {open ? (
                      <ul class="city-list">
                        {g.items.map((i) => {
                          const selected = relays[i].id === selectedRelay;
                          return (
                            <li key={relays[i].id}>
                              <button
                                type="button"
                                class="row city"
                                aria-pressed={selected}
                                aria-label={label(i)}
                                disabled={locked}
                                onClick={() => app.pickRelay(relays[i].id)}
                              >
                                <span class="row-title">{labels[i]}</span>
                                {selected ? <Icon name="check" size={18} /> : null}
                              </button>
                            </li>
                          );
                        })}
                      </ul>
                    ) : null}
                  </li>
                );
              })}
            </ul>
          )}
        </>
      ) : null}
    </section>
  );
}
