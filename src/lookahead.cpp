#include "lookahead.h"
#include "drop_behind.h"
#include "page_look.h"

#include <algorithm>

#include <fcntl.h>
#include <unistd.h>

namespace {

struct file_ahead {
	member *m;
	off_t next = 0;	// where it is read from next
	off_t ahead = 0;	// asked for, or found cached, up to here
	loss_memory loss = {};	// its cut: ahead at the last cut
	bool hinted = false;	// on a disk it shares, and no hint of it failed
	bool skipping = false;	// its last run was found cached, not asked for
	off_t cached_to = 0;	// the end of the last run found cached
};

// Looking for a lost page costs a call per read, which a warm scan would
// notice; where the runs are found cached it is looked for once a MiB.
constexpr off_t WARM_WATCH = MiB;

// The scan's state, all of it. Invariants (lookahead_broken): the
// room's own (room_broken); a file hinted only on a disk it shares, asked
// for no further than the scan's end (or its read position, past it) and
// never below its last cut; until the trial is over, the hints go on.
struct scan_state {
	file_ahead files[MAXFILES];
	int nfiles, nshared;
	off_t scan_end;	// the shortest file: the scan goes no further
	room_state room;
	bool complete;	// no limit can lie beyond what was seen
	bool lost;	// a page lost since the leading file's last run
	off_t budget_at;
	std::int64_t budget_ns;
	std::int64_t first_hint_ns, first_cpu_ns, hint_ns;
	bool found_cached;	// a read of a run found cached since the costs restarted
	off_t read_to;	// how far the furthest file has been read
	judgement judge;
} s;

bool
watched(const file_ahead &f)
{
	return f.hinted && f.m->probe != cache_probe::none && !s.room.floor;
}

// A file that nothing can look into, where a limit may lie unseen, keeps
// to the smallest window (plan_run's blind).
bool
blind(const file_ahead &f)
{
	return f.m->probe == cache_probe::none && !s.complete;
}

off_t
file_window(const file_ahead &f, off_t window)
{
	return blind(f) ? std::min(window, MIN_WINDOW) : window;
}

// The first hinted file whose runs are asked for, not found cached: in
// lock-step it reaches each run first.
bool
leads(const file_ahead &f)
{
	for (int i = 0; i < s.nfiles; i++)
		if (s.files[i].hinted && !s.files[i].skipping)
			return &s.files[i] == &f;
	return false;
}

// The first file still hinted: the one whose reads keep the budget's clock.
bool
first_hinted(const file_ahead &f)
{
	for (int i = 0; i < s.nfiles; i++)
		if (s.files[i].hinted)
			return &s.files[i] == &f;
	return false;
}

// A second since the budget was read, at a MiB of the first file still
// hinted: a slow scan reads it again before BUDGET_EVERY.
bool
budget_clock(const file_ahead &f, off_t pos)
{
	return first_hinted(f) && pos % MiB == 0 && scan_clock_ns() >= s.budget_ns;
}

// Random readahead where a loss can be seen, so that a lost page is read
// alone and asked for again (FUSE, for one, drops hints while a miss's
// readahead is under way); else sequential, and the kernel reads what is lost.
void
set_readahead(const file_ahead &f)
{
	posix_fadvise(f.m->fd, 0, 0, watched(f) && s.judge.hints ? POSIX_FADV_RANDOM :
	    POSIX_FADV_SEQUENTIAL);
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
	s.first_cpu_ns = cpu_clock_ns();
	s.hint_ns = 0;
	s.found_cached = false;
}

bool
paying(std::int64_t now_ns)
{
	return hints_pay(s.hint_ns, cpu_clock_ns() - s.first_cpu_ns, now_ns - s.first_hint_ns);
}

// False where a hint failed, which ends the hints for that file.
bool
give(file_ahead &f, const range &r)
{
	std::int64_t t0 = cpu_clock_ns();
	if (s.judge.stage == judging::untried) {
		off_t cold = std::min(cache_walk(f.m->fd, r.from, r.to, true, f.m->probe), r.to - 1);
		s.judge = trial_begun(cold, std::min(cold + START_RUN / 2, r.to - 1));
		restart_costs(scan_clock_ns());
	}
	f.hinted = hint_range(f.m->hint_fd, r.from, r.to, f.m->piece);
	if (!f.hinted)
		set_readahead(f);
	s.hint_ns += cpu_clock_ns() - t0;
	return f.hinted;
}

// A window that shrank gives back what each file was asked for beyond
// it, else its oldest pages, read next, are reclaimed first and asked for
// again; not through mincore, where a failed page given back fails again.
void
give_back()
{
	for (int i = 0; i < s.nfiles; i++) {
		file_ahead &g = s.files[i];
		off_t keep = g.next + file_window(g, s.room.window);
		if (g.hinted && g.m->probe != cache_probe::mincore && g.ahead > keep) {
			give_back_range(i, keep, g.ahead);
			// Asked for again, what was given back is of no earlier event.
			g.ahead = keep;
			g.loss.cut = std::min(g.loss.cut, keep);
		}
	}
}

void rejudge(off_t pos, judgement j);

void
reread_budget(off_t pos)
{
	off_t window = s.room.window;
	bool fits;
	off_t share = file_share(s.nshared, &s.complete, &fits);
	set_room(next_room(s.room, room_event::budget, {share, 0, s.complete, fits}));
	if (s.room.window < window)
		give_back();
	s.budget_at = pos + BUDGET_EVERY;
	std::int64_t now_ns = scan_clock_ns();
	s.budget_ns = now_ns + BUDGET_NS;
	if (!judged(s.judge))
		return;
	judgement j = next_judgement(s.judge, {pos, now_ns, 0, 0, paying(now_ns), true, s.found_cached});
	if (j.hints != s.judge.hints)
		rejudge(pos, j);
	restart_costs(now_ns);
}

// A loss shows the memory full. A limit lowered, which the budget read
// again shows, is answered by the window it allows; else what the watched
// files hold then is all the room they have, wherever its limit lies.
void
cut_room(const file_ahead &f)
{
	off_t window = s.room.window;
	reread_budget(f.next);
	off_t counted = 0;
	int ncounted = 0;
	for (int i = 0; i < s.nfiles && s.room.window == window; i++) {
		const file_ahead &g = s.files[i];
		off_t held = !watched(g) ? -1 : cached_bytes(g.m->fd,
		    std::max(g.next - s.room.window, off_t{0}), g.ahead, g.m->probe);
		counted += std::max(held, off_t{0});
		ncounted += held >= 0;
	}
	bool probing = s.room.probing;
	if (s.room.window == window)
		set_room(next_room(s.room, room_event::loss,
		    {ncounted > 0 ? counted / ncounted : -1, std::max(s.scan_end - f.next, off_t{0})}));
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
// page that some file reads next is lost: a whole run that overflows the
// memory would be read only to be lost. False where it stopped short.
bool
slow_start(file_ahead &f, const range &r)
{
	for (off_t at = r.from; at < r.to; at += START_RUN) {
		if (!give(f, {at, std::min(at + START_RUN, r.to)}))
			return false;
		for (int i = 0; i < s.nfiles; i++) {
			file_ahead &g = s.files[i];
			if (watched(g) && g.next < g.ahead && g.next >= g.loss.cut &&
			    page_lost(g.m->fd, g.next, g.ahead, g.m->probe) == page_fate::reclaimed) {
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
asked_to()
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
	// Turned off to time the readahead: every file asked for up to the
	// mark, where the readahead's stretch begins for all of them; one
	// that ran out of hints first would read at the readahead's pace
	// while the others still read what was asked for.
	for (int i = 0; i < s.nfiles && turned && !j.hints && j.stage == judging::switching; i++) {
		file_ahead &g = s.files[i];
		off_t to = std::min(j.mark, s.scan_end);
		if (g.hinted && g.ahead < to && g.ahead >= g.next && give(g, {g.ahead, to}))
			g.ahead = to;
	}
	if (turned && j.hints)
		restart_costs(scan_clock_ns());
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
	s.found_cached = s.found_cached || pos < f.cached_to;
	// The trial is weighed once any file has read past its first cold
	// page; the scan's clock reads a file of the kernel's, so not before.
	if (s.judge.stage == judging::trial && s.read_to > s.judge.mark) {
		std::int64_t now_ns = scan_clock_ns();
		judgement j = next_judgement(s.judge, {pos, now_ns, 0, s.read_to, paying(now_ns)});
		if (judged(j))
			rejudge(pos, j);
		else
			s.judge = j;
	} else if (judged(s.judge)) {
		if (budget_clock(f, pos))
			s.budget_at = pos;
		if (pos >= std::min(s.judge.mark, s.budget_at))
			rejudge(pos, next_judgement(s.judge, {pos, pos >= s.judge.mark ? scan_clock_ns() : 0,
			    asked_to(), s.read_to}));
	}
	// Closed, the room is only read again, each BUDGET_EVERY or second.
	if (s.room.closed && (pos >= s.budget_at || budget_clock(f, pos)))
		reread_budget(pos);
	if (!s.judge.hints || s.room.closed)
		return;
	// A page gone before its read (answer_loss): what is lost from there
	// on, a MiB at a time, is asked for again within the window the cut
	// leaves, not what is cached beyond (a range whose read may have failed).
	page_fate fate = watched(f) && pos < f.ahead && (!f.skipping || pos % WARM_WATCH == 0) ?
	    page_lost(f.m->fd, pos, f.ahead, f.m->probe) : page_fate::kept;
	bool mincore = f.m->probe == cache_probe::mincore;
	bool again_in = fate != page_fate::kept && mincore && asked_again(f.loss, pos) &&
	    page_cached(f.m->fd, f.loss.again.to - 1, f.m->probe);
	loss_step step = answer_loss(f.loss, {pos, fate, mincore, again_in});
	bool asks = step.answer == loss_answer::cut || step.answer == loss_answer::ask_again;
	off_t lost_to = asks ? cache_walk(f.m->fd, pos + MiB, f.ahead, false, f.m->probe) : 0;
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
	// The window moves once a read, before the run it sizes: moved after
	// it, it would be filled in the same read, twice as far as any read
	// has shown to fit.
	for (bool moved = false; f.hinted;) {
		bool over = judged(s.judge);
		run_plan plan = plan_run(s.room, {over, !moved && leads(f), s.lost, blind(f),
		    static_cast<int>(&f - s.files), s.nfiles});
		range r = next_range(pos, f.ahead, s.scan_end, plan.policy);
		if (r.to == r.from)
			break;
		f.ahead = r.to;
		f.skipping = held_whole(f.m->t, r) || run_cached(f.m->fd, r, f.m->probe);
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

}  // namespace

void
prepare_lookahead(off_t end)
{
	s = {};
	s.nfiles = nmembers;
	s.scan_end = end;
	for (int i = 0; i < s.nfiles; i++) {
		s.files[i] = {&members[i]};
		s.nshared += members[i].shared;
	}
	s.judge = hints_untried();
	if (s.nshared > 0)
		reread_budget(0);
	// Where a limit may lie unseen, a window that starts wide floods the
	// memory at once, and every file's first run is lost and read again.
	// A share below the smallest window starts at the floor, as a cut
	// below it leaves the room under the scan, where that fits; else
	// closed. Either way the budget is read again as the scan goes, and
	// a limit raised is taken up.
	off_t window = s.room.cap;
	s.room = {s.complete ? window : std::min(window, START_RUN), window, window, 0, 0, s.room.floor,
	    true, s.room.closed};
	for (int i = 0; i < s.nfiles; i++) {
		file_ahead &f = s.files[i];
		f.hinted = f.m->shared && s.scan_end > 0;
		if (watched(f))
			set_readahead(f);
	}
}

void
look_ahead(int i, off_t pos, off_t len)
{
	if (i >= 0 && i < s.nfiles && s.files[i].hinted) {
		s.files[i].next = pos;
		ask(s.files[i], pos);
		s.files[i].next = pos + len;
		s.read_to = std::max(s.read_to, s.files[i].next);
	}
}

const char *
lookahead_broken()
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
