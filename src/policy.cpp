/*
 * Decides how far to read ahead, what a lost page calls for and whether hints go on, from values
 * alone: new state is returned, so it lasts only if the caller stores it. memory_budget and
 * share_window turn limits into a share, next_room moves the window under the cap set from it,
 * plan_run makes a policy of that room, and next_range turns the policy into offsets. answer_loss
 * tells which losses should reach next_room as an event. Separately, next_judgement steps a
 * judgement from the trial through repeated timings of both ways.
 */
#include "policy.h"

#include <algorithm>

off_t
share_window(std::uint64_t share)
{
	if (share < static_cast<std::uint64_t>(MIN_WINDOW))
		return 0;
	// Clamped before the cast, so an unknown budget of UINT64_MAX becomes the widest window and
	// not a negative off_t.
	return static_cast<off_t>(std::min<std::uint64_t>(share, SHARED_DEVICE.window)) /
	    MiB * MiB;
}

lookahead_policy
window_policy(off_t window)
{
	return {window, window};
}

lookahead_policy
in_turn(lookahead_policy policy, int turn, int turns)
{
	if (turns > 0)
		policy.phase = policy.run * turn / turns / MiB * MiB;
	return policy;
}

std::uint64_t
memory_budget(const memory_level levels[], int nlevels, std::uint64_t available)
{
	std::uint64_t room = available;
	for (int i = 0; i < nlevels; i++) {
		const memory_level &m = levels[i];
		if (m.limit == UINT64_MAX)
			continue;
		// Page cache can be reclaimed, so only the rest counts as held: limit 100 MiB, usage 80,
		// file 50 leaves room for 70. Both subtractions are guarded because an unsigned wrap would
		// look like unlimited room.
		std::uint64_t held = m.usage > m.file ? m.usage - m.file : 0;
		room = std::min(room, m.limit > held ? m.limit - held : 0);
	}
	return room == UINT64_MAX ? room : room / 4 * 3;
}

range
next_range(off_t pos, off_t ahead, off_t end, const lookahead_policy &policy)
{
	off_t from = std::max(pos, ahead);
	// The first run is cut short to reach the grid: with run 48 MiB and phase 12, a start at 0
	// ends at 36 and the next run at 84.
	off_t run = policy.phase >= 0 ? policy.run - (from + policy.phase) % policy.run : policy.run;
	// The run is not yet clipped to end here, so a file's short last part also waits until there
	// is room for a whole run.
	if (from >= end || from + run > pos + policy.window)
		return {from, from};
	off_t to = std::min(from + run, end);
	return {from, end - to <= policy.run && end <= pos + policy.reach ? end : to};
}

room_state
next_room(room_state r, room_event e, const observation &seen)
{
	switch (e) {
	case room_event::run:
		// Doubling stops at the threshold: window 48 MiB with threshold 64 goes to 64, then 65.
		r.window = std::min(r.cap, r.window < r.thresh ? std::min(2 * r.window, r.thresh) :
		    r.window + MiB);
		break;
	case room_event::loss: {
		// Counted, each file's share of three quarters of what they held;
		// else half of what they can have held.
		off_t to = seen.held >= 0 ? std::min(r.window, share_window(
		    static_cast<std::uint64_t>(seen.held) / 4 * 3)) :
		    std::min(r.window, seen.reach) / 2 / MiB * MiB;
		// Saved before the cut so that a spurious event can restore both; a cut that did not
		// narrow the window is forgotten at the end.
		r.undo_window = r.window;
		r.undo_thresh = r.thresh;
		r.floor = to < MIN_WINDOW;
		r.window = r.thresh = std::max(to, MIN_WINDOW);
		r.probing = false;
		break;
	}
	case room_event::spurious:
		if (r.undo_window > 0) {
			r.window = std::min(r.undo_window, r.cap);
			r.thresh = r.undo_thresh;
			r.floor = false;
		}
		r.undo_window = r.undo_thresh = 0;
		break;
	case room_event::budget: {
		off_t cap = std::max(seen.complete ? seen.held :
		    std::min(seen.held, FIRST_WINDOW), MIN_WINDOW);
		// A room that is known to be there is doubled into.
		if (cap > r.cap && seen.complete) {
			r.thresh = std::max(r.thresh, cap);
			r.probing = true;
		}
		r.closed = !seen.fits;
		// A good reading does not lift an earlier floor: the window must first leave MIN_WINDOW,
		// by a run or an undone cut.
		r.floor = r.floor || seen.held < MIN_WINDOW || r.closed;
		r.cap = cap;
		r.window = r.floor ? MIN_WINDOW : std::min(r.window, cap);
		break;
	}
	}
	// Closed, the room stays at the floor whatever else moves it.
	if (r.closed) {
		r.window = MIN_WINDOW;
		r.floor = true;
	}
	r.floor = r.floor && r.window == MIN_WINDOW;
	if (r.undo_window <= r.window)
		r.undo_window = r.undo_thresh = 0;
	return r;
}

const char *
room_broken(const room_state &r)
{
	if (r.window < MIN_WINDOW || r.window > r.cap || r.cap > SHARED_DEVICE.window)
		return "a window outside its bounds";
	if (r.thresh < MIN_WINDOW)
		return "a threshold below the smallest window";
	if (r.floor && r.window != MIN_WINDOW)
		return "a window at the floor other than the smallest";
	if (r.undo_window != 0 && r.undo_window <= r.window)
		return "a cut to undo that left the window as wide";
	if (r.closed && !r.floor)
		return "a closed room off the floor";
	return nullptr;
}

run_plan
plan_run(const room_state &room, const run_seen &seen)
{
	bool moves = seen.over && seen.leads;
	room_state grown = moves && !seen.lost ? next_room(room, room_event::run) : room;
	// Only this file's window is narrowed during the trial; the room returned keeps its full size.
	off_t window = seen.over ? grown.window : std::min(grown.window, START_RUN);
	if (seen.blind)
		window = std::min(window, MIN_WINDOW);
	int turns = seen.over && grown.window == grown.cap ? seen.turns : 0;
	lookahead_policy policy = in_turn(window_policy(window), seen.turn, turns);
	if (seen.over && seen.known && grown.probing && turns == 0 && !moves)
		policy.reach = grown.cap;
	return {grown, policy, moves};
}

bool
asked_again(const loss_memory &m, off_t pos)
{
	return pos >= m.again.from && pos < m.again.to;
}

loss_step
answer_loss(const loss_memory &m, const loss_seen &seen)
{
	if (seen.fate == page_fate::kept)
		return {loss_answer::none, m.again_cut};
	bool again = asked_again(m, seen.pos), pending = seen.mincore && again;
	if (pending && seen.again_in)
		return {loss_answer::undo, false};
	// Pages asked for before the last cut belong to the loss already answered: with cut at 100
	// MiB, a reclaimed page at 90 is just asked for again, while one at 100 cuts.
	if (!pending && seen.fate == page_fate::reclaimed && (seen.pos >= m.cut || again))
		return {loss_answer::cut, true};
	return {loss_answer::ask_again, pending && m.again_cut};
}

bool
hints_pay(std::int64_t hint_ns, std::int64_t cpu_ns, std::int64_t total_ns)
{
	// Of 100 ns, 60 spent on hints still pay with 80 ns of CPU time, but not with 90.
	return 2 * hint_ns <= total_ns || 10 * cpu_ns < 9 * total_ns;
}

namespace {

// Whether the hints win the two stretches, the second timed up to now.
bool
hints_won(const judgement &j, std::int64_t now_ns)
{
	std::int64_t hinted = j.hints ? now_ns - j.since_ns : j.took_ns;
	std::int64_t plain = j.hints ? j.took_ns : now_ns - j.since_ns;
	// In whole numbers, a 5% allowance for the hints: against 100 ns plain, 105 hinted wins and
	// 106 loses.
	return 20 * plain + plain >= 20 * hinted;
}

judgement
judged_by(judgement j, off_t pos, std::int64_t now_ns)
{
	j.hints = hints_won(j, now_ns);
	j.proven = j.hints;
	j.stage = judging::waiting;
	// Hints that won a judgement begun at 4 GiB are next judged at 8 GiB; hints that lost are
	// tried again 1 GiB past pos.
	j.mark = j.hints ? std::max(2 * j.began, j.began + RETRY_HINTS) : pos + RETRY_HINTS;
	return j;
}

}

judgement
next_judgement(judgement j, const judge_seen &seen)
{
	off_t pos = seen.pos;
	if (j.stage == judging::untried)
		return j;
	if (j.stage == judging::trial) {
		// Judged on the reads of any file, not the trial's own: its hints
		// may have failed, and its reads are no longer seen.
		if (seen.budget || seen.read_to <= j.mark)
			return j;
		// The first failure only moves the mark to trial_end; a failure there stops the hints.
		if (seen.pays || j.mark == j.trial_end)
			return seen.pays ? hints_started() : hints_stopped(pos);
		j.mark = j.trial_end;
		return j;
	}
	// The stretch timed the other way is over once the way it times has
	// lost, at any clock reading: its time only grows.
	std::int64_t now_ns = seen.now_ns;
	if (j.stage == judging::timing_other && now_ns > 0 && pos < j.mark &&
	    hints_won(j, now_ns) != j.hints)
		return judged_by(j, pos, now_ns);
	// A budget reading never moves a stage on: it can only stop unproven hints between judgements.
	if (seen.budget)
		return j.hints && !j.proven && j.stage == judging::waiting && !seen.found_cached &&
		    !seen.pays ? hints_stopped(pos) : j;
	if (pos < j.mark)
		return j;
	switch (j.stage) {
	case judging::untried:
	case judging::trial:
		break;
	case judging::waiting:
		j = {j.hints, judging::timing, pos + STRETCH, pos, now_ns, 0, j.proven, 0};
		break;
	case judging::timing:
		// What the hints asked for is read before the readahead is timed,
		// every file as far as the furthest; hints are timed once they
		// are a window ahead.
		j.took_ns = now_ns - j.since_ns;
		// With hints timed from 4096 to 4128 MiB and asked for up to 4256, the readahead is timed
		// from 4256, so it gets no credit for pages the hints brought in.
		j.mark = j.hints ? std::max(seen.asked_to, pos) : pos + SHARED_DEVICE.window;
		j.hints = !j.hints;
		j.stage = judging::switching;
		break;
	case judging::switching:
		j.stage = judging::timing_other;
		// The clock restarts here, so the time spent switching counts for neither way.
		j.since_ns = now_ns;
		j.mark = pos + STRETCH;
		break;
	case judging::timing_other:
		j = judged_by(j, pos, now_ns);
		break;
	}
	return j;
}

judgement
hints_untried()
{
	return {true, judging::untried, 0, 0, 0, 0, false, 0};
}

judgement
trial_begun(off_t cold, off_t end)
{
	return {true, judging::trial, cold, 0, 0, 0, false, end};
}

judgement
hints_started()
{
	return {true, judging::waiting, JUDGE_HINTS, 0, 0, 0, false, 0};
}

judgement
hints_stopped(off_t pos)
{
	return {false, judging::waiting, pos + RETRY_HINTS, 0, 0, 0, false, 0};
}

bool
judged(const judgement &j)
{
	return j.stage != judging::untried && j.stage != judging::trial;
}

void
classify_devices(const dev_t disk[], const bool hinted[], int n, bool shared[])
{
	// Both files of a pair must be hinted: one without hints neither becomes shared nor makes its
	// neighbour so.
	for (int i = 0; i < n; i++) {
		shared[i] = false;
		for (int j = 0; j < n; j++)
			if (j != i && hinted[i] && hinted[j] && disk[j] == disk[i])
				shared[i] = true;
	}
}
