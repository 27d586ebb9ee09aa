#include "lookahead.h"
#include "drop_behind.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Looking for a lost page costs a call per read, which a warm scan would
// notice; where the runs are found cached it is looked for once a block.
constexpr off_t WARM_WATCH = TRAIL_BLOCK;

bool
looks(call what)
{
	return what <= call::run_cached;
}

// One event's step. It is replayed from the event's start once each call
// is answered; a call it makes past the answers it has is the next one
// asked for, and the rest of that pass, run on empty answers, is thrown
// away.
struct stepper {
	scan_state &s;
	const answer *log;
	int n, at;
	request *next;
	bool asked;

	answer
	io(call what, int file, off_t from = 0, off_t to = 0, bool flag = false)
	{
		if (at < n) {
			const answer &a = log[at++];
			if (looks(what))
				s.files[file].probe = a.probe;
			return a;
		}
		if (!asked)
			*next = {what, file, from, to, flag};
		asked = true;
		return {};
	}

	int
	index(const file_ahead &f) const
	{
		return static_cast<int>(&f - s.files);
	}

	bool
	watched(const file_ahead &f) const
	{
		return f.hinted && f.probe != cache_probe::none && !s.room.floor;
	}

	// A file that nothing can look into, where a limit may lie unseen,
	// keeps to the smallest window (plan_run's blind).
	bool
	blind(const file_ahead &f) const
	{
		return f.probe == cache_probe::none && !s.complete;
	}

	off_t
	file_window(const file_ahead &f, off_t window) const
	{
		return blind(f) ? std::min(window, MIN_WINDOW) : window;
	}

	// Whether f is the first file hinted, and where asked, the first
	// whose runs are asked for, not found cached: in lock-step the one
	// that leads reaches each run first.
	bool
	first(const file_ahead &f, bool asked) const
	{
		for (int i = 0; i < s.nfiles; i++)
			if (s.files[i].hinted && !(asked && s.files[i].skipping))
				return i == index(f);
		return false;
	}

	// A second since the budget was read, at a MiB of the first file
	// still hinted: a slow scan reads it again before BUDGET_EVERY.
	bool
	budget_clock(const file_ahead &f, off_t pos)
	{
		return first(f, false) && pos % MiB == 0 && io(call::scan_clock, -1).ns >= s.budget_ns;
	}

	// Random readahead where a loss can be seen, so that a lost page is
	// read alone and asked for again (FUSE, for one, drops hints while a
	// miss's readahead is under way); else sequential, and the kernel
	// reads what is lost.
	void
	set_readahead(const file_ahead &f)
	{
		io(call::readahead, index(f), 0, 0, watched(f) && s.judge.hints);
	}

	void
	set_room(const room_state &r)
	{
		bool floor = s.room.floor;
		s.room = r;
		for (int i = 0; i < s.nfiles && s.room.floor != floor; i++)
			if (s.files[i].hinted)
				set_readahead(s.files[i]);
	}

	void
	restart_costs(std::int64_t now_ns)
	{
		s.first_hint_ns = now_ns;
		s.first_cpu_ns = io(call::cpu_clock, -1).ns;
		s.hint_ns = 0;
		s.found_cached = false;
	}

	bool
	paying(std::int64_t now_ns)
	{
		return hints_pay(s.hint_ns, io(call::cpu_clock, -1).ns - s.first_cpu_ns,
		    now_ns - s.first_hint_ns);
	}

	// False where a hint failed, which ends the hints for that file.
	bool
	give(file_ahead &f, const range &r)
	{
		std::int64_t t0 = io(call::cpu_clock, -1).ns;
		if (s.judge.stage == judging::untried) {
			off_t cold = std::min(io(call::cache_walk, index(f), r.from, r.to, true).n,
			    r.to - 1);
			s.judge = trial_begun(cold, std::min(cold + START_RUN / 2, r.to - 1));
			restart_costs(io(call::scan_clock, -1).ns);
		}
		// What the drops between its pieces took is not the hint's cost.
		answer given = io(call::hint, index(f), r.from, r.to);
		f.hinted = given.yes;
		if (!f.hinted)
			set_readahead(f);
		s.hint_ns += io(call::cpu_clock, -1).ns - t0 - given.ns;
		return f.hinted;
	}

	// A window that shrank gives back what each file was asked for beyond
	// it, else its oldest pages, read next, are reclaimed first and asked
	// for again; not through mincore, where a failed page given back
	// fails again.
	void
	give_back()
	{
		for (int i = 0; i < s.nfiles; i++) {
			file_ahead &g = s.files[i];
			off_t keep = g.next + file_window(g, s.room.window);
			if (g.hinted && g.probe != cache_probe::mincore && g.ahead > keep) {
				io(call::give_back, i, keep, g.ahead);
				// Asked for again, what was given back is of no earlier event.
				g.ahead = keep;
				g.loss.cut = std::min(g.loss.cut, keep);
			}
		}
	}

	void
	reread_budget(off_t pos)
	{
		off_t window = s.room.window;
		answer b = io(call::budget, -1, s.nshared);
		s.complete = b.complete;
		set_room(next_room(s.room, room_event::budget, {b.n, 0, s.complete, b.fits}));
		if (s.room.window < window)
			give_back();
		s.budget_at = pos + BUDGET_EVERY;
		std::int64_t now_ns = io(call::scan_clock, -1).ns;
		s.budget_ns = now_ns + BUDGET_NS;
		if (!judged(s.judge))
			return;
		judgement j = next_judgement(s.judge,
		    {pos, now_ns, 0, 0, paying(now_ns), true, s.found_cached});
		if (j.hints != s.judge.hints)
			rejudge(pos, j);
		restart_costs(now_ns);
	}

	// A loss shows the memory full. A limit lowered, which the budget
	// read again shows, is answered by the window it allows; else what
	// the watched files hold then is all the room they have, wherever
	// its limit lies.
	void
	cut_room(const file_ahead &f)
	{
		off_t window = s.room.window;
		reread_budget(f.next);
		off_t counted = 0;
		int ncounted = 0;
		for (int i = 0; i < s.nfiles && s.room.window == window; i++) {
			const file_ahead &g = s.files[i];
			off_t held = !watched(g) ? -1 : io(call::cached_bytes, i,
			    std::max(g.next - s.room.window, off_t{0}), g.ahead).n;
			counted += std::max(held, off_t{0});
			ncounted += held >= 0;
		}
		bool probing = s.room.probing;
		if (s.room.window == window)
			set_room(next_room(s.room, room_event::loss,
			    {ncounted > 0 ? counted / ncounted : -1,
			    std::max(s.scan_end - f.next, off_t{0})}));
		s.lost = true;
		if (probing)
			give_back();
		for (int i = 0; i < s.nfiles; i++) {
			s.files[i].loss.cut = s.files[i].ahead;
			s.files[i].loss.again = {};
			s.files[i].loss.again_cut = false;
		}
	}

	// While probing, a run is given START_RUN at a time and stops once a
	// page that some file reads next is lost: a whole run that overflows
	// the memory would be read only to be lost. False where it stopped
	// short.
	bool
	slow_start(file_ahead &f, const range &r)
	{
		for (off_t at = r.from; at < r.to; at += START_RUN) {
			if (!give(f, {at, std::min(at + START_RUN, r.to)}))
				return false;
			for (int i = 0; i < s.nfiles; i++) {
				file_ahead &g = s.files[i];
				if (watched(g) && g.next < g.ahead && g.next >= g.loss.cut &&
				    io(call::page_lost, i, g.next, g.ahead).fate == page_fate::reclaimed) {
					f.ahead = std::min(at + START_RUN, r.to);
					cut_room(f);
					return false;
				}
			}
		}
		return true;
	}

	// How far the furthest hinted file is asked for.
	off_t
	asked_to() const
	{
		off_t to = 0;
		for (int i = 0; i < s.nfiles; i++)
			if (s.files[i].hinted)
				to = std::max(to, s.files[i].ahead);
		return to;
	}

	void
	rejudge(off_t pos, judgement j)
	{
		bool turned = j.hints != s.judge.hints;
		s.judge = j;
		// Turned off to time the readahead: every file asked for up to
		// the mark, where the readahead's stretch begins for all of
		// them; one that ran out of hints first would read at the
		// readahead's pace while the others still read what was asked
		// for.
		for (int i = 0; i < s.nfiles && turned && !j.hints && j.stage == judging::switching; i++) {
			file_ahead &g = s.files[i];
			off_t to = std::min(j.mark, s.scan_end);
			if (g.hinted && g.ahead < to && g.ahead >= g.next && give(g, {g.ahead, to}))
				g.ahead = to;
		}
		if (turned && j.hints)
			restart_costs(io(call::scan_clock, -1).ns);
		for (int i = 0; i < s.nfiles && turned; i++) {
			s.files[i].ahead = std::max(s.files[i].ahead, s.files[i].next);
			if (s.files[i].hinted)
				set_readahead(s.files[i]);
		}
		if (pos >= s.budget_at)
			reread_budget(pos);
	}

	void
	ask(file_ahead &f, off_t pos)
	{
		int i = index(f);
		s.found_cached = s.found_cached || pos < f.cached_to;
		// The trial is weighed once any file has read past its first
		// cold page; the scan's clock reads a file of the kernel's, so
		// not before.
		if (s.judge.stage == judging::trial && s.read_to > s.judge.mark) {
			std::int64_t now_ns = io(call::scan_clock, -1).ns;
			judgement j = next_judgement(s.judge, {pos, now_ns, 0, s.read_to, paying(now_ns)});
			if (judged(j))
				rejudge(pos, j);
			else
				s.judge = j;
		} else if (judged(s.judge)) {
			if (budget_clock(f, pos))
				s.budget_at = pos;
			if (pos >= std::min(s.judge.mark, s.budget_at))
				rejudge(pos, next_judgement(s.judge, {pos,
				    pos >= s.judge.mark ? io(call::scan_clock, -1).ns : 0,
				    asked_to(), s.read_to}));
		}
		// Closed, the room is only read again, each BUDGET_EVERY or second.
		if (s.room.closed && (pos >= s.budget_at || budget_clock(f, pos)))
			reread_budget(pos);
		if (!s.judge.hints || s.room.closed)
			return;
		// A page gone before its read (answer_loss): what is lost from
		// there on, a MiB at a time, is asked for again within the
		// window the cut leaves, not what is cached beyond (a range whose
		// read may have failed).
		page_fate fate = watched(f) && pos < f.ahead && (!f.skipping || pos % WARM_WATCH == 0) ?
		    io(call::page_lost, i, pos, f.ahead).fate : page_fate::kept;
		bool mincore = f.probe == cache_probe::mincore;
		bool again_in = fate != page_fate::kept && mincore && asked_again(f.loss, pos) &&
		    io(call::page_cached, i, f.loss.again.to - 1).yes;
		loss_step step = answer_loss(f.loss, {pos, fate, mincore, again_in});
		bool asks = step.answer == loss_answer::cut || step.answer == loss_answer::ask_again;
		off_t lost_to = asks ? io(call::cache_walk, i, pos + MiB, f.ahead, false).n : 0;
		if (step.answer == loss_answer::undo && f.loss.again_cut)
			set_room(next_room(s.room, room_event::spurious));
		if (step.answer == loss_answer::cut) {
			cut_room(f);
			// The budget read in the cut may have stopped the hints.
			if (!s.judge.hints)
				return;
		}
		f.loss.again_cut = step.again_cut;
		if (asks) {
			s.lost = s.lost || fate == page_fate::reclaimed;
			f.loss.again = {pos, std::min(lost_to, pos + file_window(f, s.room.window))};
			if (!give(f, f.loss.again))
				return;
		}
		// The window moves once a read, before the run it sizes: moved
		// after it, it would be filled in the same read, twice as far as
		// any read has shown to fit.
		for (bool moved = false; f.hinted;) {
			bool over = judged(s.judge);
			run_plan plan = plan_run(s.room, {over, !moved && first(f, true), s.lost, blind(f),
			    i, s.nfiles, s.complete});
			range r = next_range(pos, f.ahead, s.scan_end, plan.policy);
			if (r.to == r.from)
				break;
			f.ahead = r.to;
			f.skipping = held_whole(f.m->t, r) || io(call::run_cached, i, r.from, r.to).yes;
			if (f.skipping) {
				f.cached_to = r.to;
				continue;
			}
			if (plan.moves) {
				set_room(plan.room);
				s.lost = false;
				moved = true;
			}
			if (!(s.room.probing ? slow_start(f, r) : give(f, r)) || !over)
				break;
		}
	}

	void
	start(const lookahead_event &e)
	{
		s = {};
		s.nfiles = e.n;
		s.scan_end = e.end;
		for (int i = 0; i < s.nfiles; i++) {
			s.files[i] = {&e.members[i]};
			s.files[i].probe = e.probe[i];
			s.nshared += e.members[i].shared;
		}
		s.judge = hints_untried();
		if (s.nshared > 0)
			reread_budget(0);
		// A known room starts at FIRST_WINDOW and is doubled into. Where
		// a limit may lie unseen, a window that starts wide floods the
		// memory at once, and every file's first run is lost and read
		// again. A share below the smallest window starts at the
		// floor, as a cut below it leaves the room under the scan, where
		// that fits; else closed. Either way the budget is read again as
		// the scan goes, and a limit raised is taken up.
		off_t window = s.room.cap;
		s.room = {std::min(window, s.complete ? FIRST_WINDOW : START_RUN), window, window, 0, 0,
		    s.room.floor, true, s.room.closed};
		for (int i = 0; i < s.nfiles; i++) {
			file_ahead &f = s.files[i];
			f.hinted = f.m->shared && s.scan_end > 0;
			if (watched(f))
				set_readahead(f);
		}
	}

	void
	read(const lookahead_event &e)
	{
		for (int i = 0; i < s.nfiles; i++)
			s.files[i].probe = e.probe[i];
		if (e.file < 0 || e.file >= s.nfiles || !s.files[e.file].hinted)
			return;
		file_ahead &f = s.files[e.file];
		f.next = e.pos;
		ask(f, e.pos);
		f.next = e.pos + e.len;
		s.read_to = std::max(s.read_to, f.next);
	}
};

// The state, and where the step writes the next: a step that asks for
// nothing (most do) is taken up by turning from one to the other.
scan_state states[2];
int now;

// The window each of n files sharing a disk may take of the budget;
// fits where what the process may still take (before the budget's
// quarter is kept aside) holds MIN_WINDOW for each.
off_t
file_share(int n, bool *complete, bool *fits)
{
	constexpr int MAXLEVELS = 32;	// deeper than any cgroup tree in use
	memory_level levels[MAXLEVELS];
	int nlevels = memory_levels(levels, MAXLEVELS, complete);
	std::uint64_t budget = memory_budget(levels, nlevels, memory_available());
	auto each = static_cast<std::uint64_t>(n);
	*fits = budget == UINT64_MAX ||
	    budget / 3 * 4 / each >= static_cast<std::uint64_t>(MIN_WINDOW);
	return share_window(budget / each);
}

bool
page_cached(int fd, off_t off, cache_probe &how)
{
	return page_cache_state(fd, off, how) == page_state::cached;
}

// The first offset from `from`, a MiB at a time, before `to`, where
// whether the page is cached is no longer `now`; `to` where none is.
off_t
cache_walk(int fd, off_t from, off_t to, bool now, cache_probe &how)
{
	while (from < to && page_cached(fd, from, how) == now)
		from += MiB;
	return std::min(from, to);
}

// Whether r is cached now (the kernel's readahead may have brought it in
// since the trail looked): counted through cachestat, else a page at
// each quarter.
bool
run_cached(int fd, const range &r, cache_probe &how)
{
	off_t held = how == cache_probe::cachestat ? cached_bytes(fd, r.from, r.to, how) : -1;
	if (held >= 0)
		return held >= r.to - r.from;
	for (int k = 0; k < 4; k++)
		if (!page_cached(fd, r.from + (r.to - r.from) / 4 * k, how))
			return false;
	return true;
}

// The page at pos, asked for up to asked_to: reclaimed where most of the
// MiB ahead of it is gone too, or that cannot be counted. mincore shows
// a page being read or failed as missing, and cannot tell a dropped hint
// from a reclaim: a page is gone there only once the last page asked for
// is in.
page_fate
page_lost(int fd, off_t pos, off_t asked_to, cache_probe &how)
{
	page_state at = page_cache_state(fd, pos, how);
	if (how == cache_probe::mincore ?
	    at != page_state::absent || !page_cached(fd, asked_to - 1, how) :
	    at != page_state::evicted && at != page_state::absent)
		return page_fate::kept;
	if (how != cache_probe::mincore && at == page_state::absent)
		return page_fate::dropped;
	off_t to = std::min(pos + MiB, asked_to);
	off_t held = cached_bytes(fd, pos, to, how);
	return held < 0 || 2 * held < to - pos ? page_fate::reclaimed : page_fate::alone;
}

answer
carry_out(const request &r)
{
	answer a{};
	if (r.what == call::scan_clock || r.what == call::cpu_clock) {
		a.ns = r.what == call::scan_clock ? scan_clock_ns() : cpu_clock_ns();
		return a;
	}
	if (r.what == call::budget) {
		a.n = file_share(static_cast<int>(r.from), &a.complete, &a.fits);
		return a;
	}
	member &m = members[r.file];
	switch (r.what) {
	case call::page_lost:
		a.fate = page_lost(m.fd, r.from, r.to, m.probe);
		break;
	case call::page_cached:
		a.yes = page_cached(m.fd, r.from, m.probe);
		break;
	case call::cache_walk:
		a.n = cache_walk(m.fd, r.from, r.to, r.flag, m.probe);
		break;
	case call::cached_bytes:
		a.n = cached_bytes(m.fd, r.from, r.to, m.probe);
		break;
	case call::run_cached:
		a.yes = run_cached(m.fd, {r.from, r.to}, m.probe);
		break;
	case call::hint:
		a.yes = hint_range(m.hint_fd, r.from, r.to, m.piece, drop_some, &a.ns);
		break;
	case call::give_back:
		give_back_range(r.file, r.from, r.to);
		break;
	case call::readahead:
		posix_fadvise(m.fd, 0, 0, r.flag ? POSIX_FADV_RANDOM : POSIX_FADV_SEQUENTIAL);
		break;
	default:
		break;
	}
	a.probe = m.probe;
	return a;
}

// The answers of one event, kept from one event to the next. Grown with
// realloc, not a std::vector: the container alone linked the C++ runtime
// in, 1.5 MiB of resident memory for a tool that otherwise needs 2.
answer *answers;
int nanswers;

// Steps through e, carrying out each call the step asks for. Where the
// answers cannot be kept the event is passed over: the state stays as
// it was before it.
void
drive(lookahead_event &e)
{
	for (int i = 0; i < nmembers; i++)
		e.probe[i] = members[i].probe;
	int n = 0;
	for (request next; !step(states[now], e, answers, n, states[1 - now], &next); n++) {
		if (n == nanswers) {
			int more = nanswers > 0 ? 2 * nanswers : 64;
			void *p = std::realloc(answers, static_cast<std::size_t>(more) * sizeof *answers);
			if (!p)
				return;
			answers = static_cast<answer *>(p);
			nanswers = more;
		}
		answers[n] = carry_out(next);
	}
	now = 1 - now;
	for (int i = 0; i < nmembers; i++)
		members[i].lag = drop_lag(states[now], i);
}

}  // namespace

bool
step(const scan_state &s, const lookahead_event &e, const answer log[], int n, scan_state &out,
    request *next)
{
	// Copied once a pass, the state copies only the files in use.
	std::memcpy(static_cast<void *>(&out), &s,
	    offsetof(scan_state, files) + static_cast<std::size_t>(s.nfiles) * sizeof s.files[0]);
	stepper st{out, log, n, 0, next, false};
	if (e.start)
		st.start(e);
	else
		st.read(e);
	return !st.asked;
}

void
prepare_lookahead(off_t end)
{
	lookahead_event e{};
	e.start = true;
	e.members = members;
	e.n = nmembers;
	e.end = end;
	drive(e);
}

void
look_ahead(int i, off_t pos, off_t len)
{
	lookahead_event e{};
	e.file = i;
	e.pos = pos;
	e.len = len;
	drive(e);
}

const char *
scan_broken(const scan_state &s)
{
	for (int i = 0; i < s.nfiles; i++) {
		const file_ahead &f = s.files[i];
		if (f.hinted && !f.m->shared)
			return "a file hinted on a disk of its own";
		if (f.loss.cut > f.ahead)
			return "a file's last cut beyond what it was asked for";
		if (f.ahead > std::max(s.scan_end, f.next))
			return "a file asked for past the scan's end";
	}
	if (!judged(s.judge) && !s.judge.hints)
		return "hints stopped before the trial was over";
	return s.nshared > 0 ? room_broken(s.room) : nullptr;
}

off_t
drop_lag(const scan_state &s, int i)
{
	const room_state &r = s.room;
	bool turns = judged(s.judge) && s.judge.hints && r.window == r.cap && r.probing &&
	    !r.floor && i < s.nfiles && s.files[i].hinted;
	return turns ? 2 * r.window / s.nfiles / MiB * MiB : 0;
}

const char *
lookahead_broken()
{
	return scan_broken(states[now]);
}
