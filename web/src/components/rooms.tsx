// Every room of the house, grouped by what plays together.
import type { Group, Model, Room } from '../lib/model';
import { trackOf } from '../lib/model';
import { store } from '../store';
import { Cover, Empty, PlayWith, VolumeControl } from './common';
import { Icon } from './icons';

export function RoomsView({ model, selected, onOpen }: { model: Model; selected: string; onOpen: () => void }) {
  const masters = [...model.byId.values()].sort((a, b) => a.name.localeCompare(b.name));
  if (model.rooms.length === 0) {
    return (
      <Empty title="Waiting for rooms">
        <p>This node has not reported any room yet. Rooms appear here as soon as the node is up.</p>
      </Empty>
    );
  }
  return (
    <div class="rooms">
      <h1 class="view-title">Rooms</h1>
      {model.groups.map((g) => (
        <GroupCard key={g.id} group={g} groups={masters} selected={g.id === selected} onOpen={onOpen} />
      ))}
      {model.idleRooms.length > 0 && (
        <section class="card" aria-label="Rooms not playing">
          <header class="card-head">
            <div class="card-text">
              <h2>Not in a group</h2>
              <p class="muted">Choose what these rooms play with.</p>
            </div>
          </header>
          <ul class="room-list">
            {model.idleRooms.map((r) => (
              <RoomRow key={r.id} room={r} groups={masters} />
            ))}
          </ul>
        </section>
      )}
      {model.rooms.length === 1 && (
        <div class="hint-box">
          <h2>Only one room so far</h2>
          <p>
            Start <code>velmora</code> on another machine in the house: it finds this one by itself on the same
            network. Across networks, start it with <code>--join {hostOf()}:7946</code>. The new room shows up here
            within seconds.
          </p>
        </div>
      )}
    </div>
  );
}

function hostOf(): string {
  return location.hostname || 'this-node';
}

function GroupCard({ group, groups, selected, onOpen }: { group: Group; groups: Group[]; selected: boolean; onOpen: () => void }) {
  const t = trackOf(group.view);
  const state = group.view.playback.state;
  const open = () => {
    store.select(group.id);
    onOpen();
  };
  return (
    <section class={`card${selected ? ' selected' : ''}`} aria-label={`Group ${group.name}`}>
      <header class="card-head">
        <button class="card-open" onClick={open} aria-label={`Open now playing for ${group.name}`}>
          <Cover group={group} size="sm" />
          <div class="card-text">
            <h2>{group.name}</h2>
            <p class="muted one-line">
              {t ? `${t.title}${t.artist ? ' · ' + t.artist : ''}` : 'Nothing playing'}
              {state === 'paused' ? ' (paused)' : ''}
            </p>
          </div>
        </button>
        {t && (
          <button
            class="icon-btn round"
            aria-label={state === 'playing' ? `Pause ${group.name}` : `Resume ${group.name}`}
            onClick={() => store.run(state === 'playing' ? store.api.pause(group.master) : store.api.resume(group.master))}
          >
            <Icon name={state === 'playing' ? 'pause' : 'play'} />
          </button>
        )}
      </header>
      <ul class="room-list">
        {group.rooms.map((r) => (
          <RoomRow key={r.id} room={r} groups={groups} />
        ))}
      </ul>
    </section>
  );
}

function RoomRow({ room, groups }: { room: Room; groups: Group[] }) {
  return (
    <li class={`room${room.alive ? '' : ' offline'}`} data-room={room.name}>
      <div class="room-name">
        <span>{room.name}</span>
        {room.playerOnly && <span class="tag">speaker</span>}
        {!room.alive && <span class="tag warn">offline</span>}
      </div>
      <VolumeControl room={room} />
      <PlayWith room={room} groups={groups} />
    </li>
  );
}
