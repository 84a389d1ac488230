// Upload-set preparation: the minutes the page picked become staged files with their
// digests and one verdict per judged minute. The rule: a minute with any clip that the
// path gate refuses, that cannot be examined or that holds no metadata is dropped whole
// (no verdict, nothing staged, no trip points). Every other minute is judged on its GPS
// source (the last clip labelled "front", else the first clip): it is eligible when that
// clip has enough messages, the hour in the minute's name lies outside the night, and the
// average speed lies within the limits, tested in that order. Only an eligible minute is
// staged (its clips, one CSV per clip, one fused file); the trip points of every judged
// minute, eligible or not, make the day GPS logs.
//
// Reading the clips is most of the cost (every byte of every clip is hashed), so the clips
// are extracted and hashed by a few readers ahead of the one thread that judges the minutes
// and stages them in request order; a reader also writes an eligible minute's CSVs and fused
// file ahead, under temp names in a private folder. What the page and the staging folder
// see happens on the calling thread only, in the order of a plain sequential run: every
// verdict, error and result entry, and every rename that puts a file in place. So the
// result and the staged bytes do not depend on how far the readers got.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/error.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/numbers.h"
#include "base/unicode.h"
#include "core/storage/drives.h"
#include "core/storage/footage.h"
#include "core/storage/fusion.h"
#include "core/storage/internal/footage.h"
#include "core/storage/internal/upload_set.h"
#include "core/storage/sei.h"
#include "platform/dir.h"
#include "platform/drive_file.h"

namespace core::storage::footage {
namespace {

using base::Json;
namespace sei = core::storage::sei;

// ------------------------------------------------------------------------ page values

using base::json::type_name;

// Whether a page value counts as "nothing given": null, false, zero, or empty text, list
// or map.
bool is_empty_value(const Json& v) {
    switch (v.type()) {
    case Json::value_t::null: return true;
    case Json::value_t::boolean: return !v.get<bool>();
    case Json::value_t::number_integer: return v.get<std::int64_t>() == 0;
    case Json::value_t::number_unsigned: return v.get<std::uint64_t>() == 0;
    case Json::value_t::number_float: return v.get<double>() == 0.0;
    case Json::value_t::string: return v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return v.empty();
    default: return false;
    }
}

// The elements of a page value that is walked as a list. Empty text or an empty map walk
// as nothing; their non-empty forms would hand out texts, which the caller then indexes by
// key, so they fail as that indexing would.
std::vector<const Json*> list_items(const Json& v, const char* what) {
    std::vector<const Json*> items;
    if (v.is_array()) {
        for (const Json& e : v) items.push_back(&e);
        return items;
    }
    if ((v.is_string() || v.is_object()) && is_empty_value(v)) return items;
    if (v.is_string() || v.is_object())
        throw base::TypeError(std::string(what) + " must be a list of maps, not " + type_name(v));
    throw base::TypeError("'" + type_name(v) + "' object is not iterable");
}

// m[key] of a page map: TypeError when m is no map, KeyError when the key is missing.
const Json& member(const Json& m, const char* key) {
    if (m.is_array()) throw base::TypeError("list indices must be integers or slices, not str");
    if (m.is_string()) throw base::TypeError("string indices must be integers, not 'str'");
    if (!m.is_object()) throw base::TypeError("'" + type_name(m) + "' object is not subscriptable");
    auto it = m.find(key);
    if (it == m.end()) throw base::KeyError(std::string("'") + key + "'");
    return *it;
}

// ------------------------------------------------------------------------ files

// The folder and any missing parents. New folders are private: the staging folder holds
// the day GPS logs, which are the places the car has been.
void make_dirs(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) == 0) return;
    int err = errno;
    if (err == ENOENT) {
        const std::string parent = std::filesystem::path(path).parent_path().string();
        if (!parent.empty() && parent != path) {
            make_dirs(parent);
            if (::mkdir(path.c_str(), 0700) == 0) return;
            err = errno;
        }
    }
    struct stat st {};
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
    base::OSError::raise_errno(err, path);
}

// The staging folder, made as make_dirs makes it. A folder that was already there (made
// by an older version, by hand, or with another umask) is made private too when this
// process's user owns it; a folder of another user is left as it is.
void make_private_dir(const std::string& path) {
    make_dirs(path);
    // The mode is judged and changed on one opened object, so a swap in between changes
    // nothing else.
    const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) base::OSError::raise_errno(errno, path);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) base::OSError::raise_errno(errno, path);
    if (st.st_uid == ::geteuid() && (st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0)
        base::OSError::raise_errno(errno, path);
}

std::string join(const std::string& dir, const std::string& name) {
    return (std::filesystem::path(dir) / name).string();
}

// The name without its final extension.
std::string without_extension(const std::string& name) {
    const auto dot = platform::dir::suffix_dot(name);
    return dot ? name.substr(0, *dot) : name;
}

std::string last_component(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// Staged files appear whole or not at all: each is written under a private temp folder
// inside the staging folder and renamed into place, so an upload running meanwhile never
// sends a half-written file, and an earlier file of that name stays intact until then.
// No fsync: a staged file is made again by the next preparation.
class StagingWriter {
public:
    explicit StagingWriter(std::string dir) : dir_(std::move(dir)) {}
    ~StagingWriter() {
        if (temp_.empty()) return;
        std::error_code ec;
        std::filesystem::remove_all(temp_, ec);
    }
    StagingWriter(const StagingWriter&) = delete;
    StagingWriter& operator=(const StagingWriter&) = delete;

    const std::string& dir() const { return dir_; }

    // A path in the private temp folder for `name`.
    std::string temp_path(const std::string& name) { return join(temp_dir(), name); }
    const std::string& temp_folder() { return temp_dir(); }

    // Moves a finished temp file into the staging folder as `name`; returns its final path.
    std::string commit(const std::string& temp_file, const std::string& name) {
        const std::string final_path = join(dir_, name);
        if (::rename(temp_file.c_str(), final_path.c_str()) != 0) base::OSError::raise_errno(errno, final_path);
        return final_path;
    }
    std::string commit(const std::string& temp_file) { return commit(temp_file, last_component(temp_file)); }

    std::string write_bytes(const std::string& name, std::string_view bytes) {
        const std::string temp = temp_path(name);
        write_file(temp, bytes);
        return commit(temp);
    }

    static void write_file(const std::string& path, std::string_view bytes) {
        base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
        if (!fd) base::OSError::raise_errno(errno, path);
        base::files::write_all(fd.get(), bytes);
        if (int err = fd.close(); err != 0) base::OSError::raise_errno(err, path);
    }

private:
    const std::string& temp_dir() {
        if (temp_.empty()) {
            std::string templ = join(dir_, ".prepare-XXXXXX");
            if (::mkdtemp(templ.data()) == nullptr) base::OSError::raise_errno(errno, dir_);
            temp_ = std::move(templ);
        }
        return temp_;
    }

    std::string dir_;
    std::string temp_;
};

// ------------------------------------------------------------------------ clip reading

// What became of one clip of the request.
struct ClipOutcome {
    enum class State { Failed, NoSei, Kept, Raised };
    State state = State::Failed;
    std::string path;  // the gated real path
    std::uint64_t size = 0;
    std::vector<SeiMetadata> messages;
    std::string sha256;
    std::exception_ptr error;  // what the gate raised for a path that is no usable text
};

ClipOutcome read_clip(const Json& path_value, const std::vector<std::string>& roots) {
    ClipOutcome out;
    try {
        const auto real = drives::safe_external_path(path_value, roots, true);
        if (!real) return out;
        std::optional<platform::DriveFile> file;
        try {
            file = platform::open_drive_file(*real);
        } catch (const base::OSError&) {
        }
        if (!file) {
            // A clip whose metadata reads but whose bytes cannot be opened failed its
            // extraction (counted as without metadata); one whose metadata cannot be read
            // failed before that.
            struct stat st {};
            if (::stat(real->c_str(), &st) == 0) out.state = ClipOutcome::State::NoSei;
            return out;
        }
        out.path = *real;
        out.size = file->size;
        // One read of the clip serves the extraction and the digest: a drive's footage can
        // outgrow the page cache, and a second pass would read it from the drive again.
        sei::ExtractedClip clip = sei::extract_and_hash(file->fd.get());
        if (clip.messages.empty() || !clip.sha256) {
            out.state = ClipOutcome::State::NoSei;
            return out;
        }
        out.messages = std::move(clip.messages);
        out.sha256 = std::move(*clip.sha256);
        out.state = ClipOutcome::State::Kept;
    } catch (...) {
        out = ClipOutcome{};
        out.state = ClipOutcome::State::Raised;
        out.error = std::current_exception();
    }
    return out;
}

// A minute's files written ahead into the private temp folder, waiting to be renamed into
// place when the minute's turn comes and it proves eligible.
struct StagedCsv {
    std::string temp;
    std::int64_t size = 0;
    std::string sha256;
};
struct StagedMinute {
    std::vector<StagedCsv> csvs;  // one per clip, in clip order
    std::string fused_temp;
    std::int64_t fused_size = 0;
    std::string fused_sha256;
};

// Writes ahead the files of minute `index` from its clips, or nothing when the minute may not
// be staged as it stands (the judging thread then decides, and raises what must be raised).
using StageAhead = std::function<std::optional<StagedMinute>(std::size_t index, const std::vector<ClipOutcome>& clips)>;

// Reads the request's clips ahead of the thread that judges and stages the minutes, in
// request order and at most a few dozen clips ahead (so memory does not grow with the
// request); once a minute's clips are all read, one reader also writes that minute's files
// ahead. Without readers each minute's clips are read when the minute is taken.
class Readahead {
public:
    // `minutes[i]` is the range of minute i's clips in `paths`.
    Readahead(std::vector<std::pair<std::size_t, std::size_t>> minutes, std::vector<const Json*> paths,
              const std::vector<std::string>& roots, unsigned workers, StageAhead stage_ahead)
        : minutes_(std::move(minutes)), paths_(std::move(paths)), roots_(roots), clips_(paths_.size()),
          states_(minutes_.size()), stage_ahead_(std::move(stage_ahead)) {
        for (std::size_t m = 0; m < minutes_.size(); ++m) {
            for (std::size_t i = minutes_[m].first; i < minutes_[m].second; ++i) minute_of_.push_back(m);
            states_[m].finished = minutes_[m].first == minutes_[m].second;  // nothing to read
        }
        lookahead_ = std::max<std::size_t>(8, 4 * std::size_t{workers});
        limit_ = lookahead_;
        for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
    }
    ~Readahead() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_workers_.notify_all();
        for (auto& t : threads_) t.join();
    }
    Readahead(const Readahead&) = delete;
    Readahead& operator=(const Readahead&) = delete;

    struct Taken {
        std::vector<ClipOutcome> clips;
        std::optional<StagedMinute> staged;
    };

    // The outcomes of minute m's clips, in order; minutes are taken in order.
    Taken take(std::size_t m) {
        Taken out;
        const auto [first, end] = minutes_[m];
        if (threads_.empty()) {
            for (std::size_t i = first; i < end; ++i)
                out.clips.push_back(paths_[i] ? read_clip(*paths_[i], roots_) : ClipOutcome{});
            return out;
        }
        std::unique_lock lock(mutex_);
        // The whole of the awaited minute may be read, however many clips it has.
        limit_ = std::max(first + lookahead_, end);
        wake_workers_.notify_all();
        done_.wait(lock, [&] { return states_[m].finished; });
        for (std::size_t i = first; i < end; ++i) out.clips.push_back(std::move(clips_[i]));
        out.staged = std::move(states_[m].staged);
        return out;
    }

private:
    struct MinuteState {
        std::size_t read = 0;   // clips read so far
        bool finished = false;  // read, and written ahead when it could be
        std::optional<StagedMinute> staged;
    };

    void work() {
        std::unique_lock lock(mutex_);
        while (true) {
            wake_workers_.wait(lock, [&] {
                return stop_ || !ready_minutes_.empty() || (next_ < paths_.size() && next_ < limit_);
            });
            if (stop_) return;
            if (!ready_minutes_.empty()) {
                // A minute whose clips are all read is written ahead first: it is what the
                // judging thread waits for, and it frees the clips' messages soonest.
                const std::size_t m = ready_minutes_.front();
                ready_minutes_.erase(ready_minutes_.begin());
                const auto [first, end] = minutes_[m];
                std::vector<ClipOutcome> clips;
                for (std::size_t i = first; i < end; ++i) clips.push_back(std::move(clips_[i]));
                lock.unlock();
                std::optional<StagedMinute> staged;
                try {
                    staged = stage_ahead_(m, clips);
                } catch (...) {
                    staged.reset();  // the judging thread meets the same failure in its turn
                }
                lock.lock();
                for (std::size_t i = first; i < end; ++i) clips_[i] = std::move(clips[i - first]);
                states_[m].staged = std::move(staged);
                finish(m);
                continue;
            }
            const std::size_t i = next_++;
            lock.unlock();
            // A clip entry without a usable `path` key is the judging thread's error to raise.
            ClipOutcome outcome = paths_[i] ? read_clip(*paths_[i], roots_) : ClipOutcome{};
            lock.lock();
            clips_[i] = std::move(outcome);
            const std::size_t m = minute_of_[i];
            if (++states_[m].read == minutes_[m].second - minutes_[m].first) {
                ready_minutes_.push_back(m);
                wake_workers_.notify_one();
            }
        }
    }

    void finish(std::size_t m) {
        states_[m].finished = true;
        done_.notify_all();
    }

    std::vector<std::pair<std::size_t, std::size_t>> minutes_;
    std::vector<const Json*> paths_;
    const std::vector<std::string>& roots_;
    std::vector<ClipOutcome> clips_;
    std::vector<MinuteState> states_;
    std::vector<std::size_t> minute_of_;
    StageAhead stage_ahead_;
    std::size_t lookahead_ = 8;
    std::mutex mutex_;
    std::condition_variable wake_workers_, done_;
    std::vector<std::size_t> ready_minutes_;
    std::size_t next_ = 0;
    std::size_t limit_ = 0;  // clips from here on wait until the judging thread catches up
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

// How many clips to read at once. A staging folder on the same file system as a drive
// could hold a clip that this call rewrites; then every clip is read at its turn, exactly
// when a sequential run would read it.
unsigned reader_count(const std::string& staging, const std::vector<std::string>& roots, std::size_t clips) {
    if (clips < 2) return 0;
    struct stat staging_st {};
    if (::stat(staging.c_str(), &staging_st) != 0) return 0;
    for (const auto& root : roots) {
        struct stat st {};
        if (::stat(root.c_str(), &st) == 0 && st.st_dev == staging_st.st_dev) return 0;
    }
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    return static_cast<unsigned>(std::min<std::size_t>(cores, clips));
}

// ------------------------------------------------------------------------ the minutes

struct KeptClip {
    const Json* camera;
    ClipOutcome outcome;
};

// A trip-point start time: the minute's `ts` as a number. A `ts` that is no number fails
// only where a point's time is computed, i.e. when some sampled frame has a position fix.
double start_seconds(const Json& ts, const std::vector<SeiMetadata>& source) {
    if (ts.is_number_unsigned()) return static_cast<double>(ts.get<std::uint64_t>());
    if (ts.is_number_integer()) return static_cast<double>(ts.get<std::int64_t>());
    if (ts.is_number_float()) return ts.get<double>();
    if (ts.is_boolean()) return ts.get<bool>() ? 1.0 : 0.0;
    for (std::size_t i = 0; i < source.size(); i += sei::SEI_FPS)
        if (!(source[i].latitude_deg() == 0.0 && source[i].longitude_deg() == 0.0))
            throw base::TypeError("unsupported operand type(s) for +: '" + type_name(ts) + "' and 'float'");
    return 0.0;
}

// Local midnight that starts the day named by a GPS log's first ten characters.
std::int64_t day_start(const std::string& log_name) {
    auto number = [&log_name](std::size_t at, std::size_t len) {
        int value = 0;
        for (std::size_t i = at; i < at + len; ++i) {
            if (i >= log_name.size() || log_name[i] < '0' || log_name[i] > '9')
                throw base::ValueError("not a day log name: " + log_name);
            value = value * 10 + (log_name[i] - '0');
        }
        return value;
    };
    base::clock::LocalDateTime t;
    t.year = number(0, 4);
    t.month = number(5, 2);
    t.day = number(8, 2);
    const auto epoch = base::clock::local_to_epoch(t);
    if (!epoch) throw base::ValueError("day out of range for the local time zone: " + log_name.substr(0, 10));
    return *epoch;
}

class Preparation {
public:
    Preparation(std::string staging, const std::vector<std::string>& roots, detail::Thresholds thresholds,
                std::optional<unsigned> readers)
        : writer_(std::move(staging)), roots_(roots), thresholds_(std::move(thresholds)), readers_(readers) {}

    Json run(const Json& minutes) {
        minute_list_ = list_items(minutes, "minutes");
        // The clips in request order, for the readers; a minute or clip of the wrong shape
        // is found again, and raised, when its turn comes.
        std::vector<std::pair<std::size_t, std::size_t>> spans;
        std::vector<const Json*> paths;
        for (const Json* minute : minute_list_) {
            const std::size_t first = paths.size();
            if (const Json* clips = clip_list(*minute)) {
                for (const Json& clip : *clips) {
                    auto path = clip.is_object() ? clip.find("path") : Json::const_iterator{};
                    paths.push_back(clip.is_object() && path != clip.end() ? &*path : nullptr);
                }
            }
            spans.emplace_back(first, paths.size());
        }
        const unsigned ahead = reader_count(writer_.dir(), roots_, paths.size());
        const unsigned readers = readers_ ? std::min(*readers_, ahead) : ahead;
        if (readers > 0) temp_folder_ = writer_.temp_folder();  // made before the readers write into it
        Readahead reader(std::move(spans), std::move(paths), roots_, readers,
                         [this](std::size_t m, const std::vector<ClipOutcome>& clips) { return stage_ahead(m, clips); });
        for (std::size_t m = 0; m < minute_list_.size(); ++m) prepare_minute(*minute_list_[m], reader.take(m));
        write_gps_logs();

        Json out = Json::object();
        out["clips"] = std::move(clip_items_);
        out["sei"] = std::move(sei_items_);
        out["fused"] = std::move(fused_items_);
        out["gps"] = std::move(gps_items_);
        out["no_valid_sei"] = no_valid_sei_;
        out["dropped_minutes"] = dropped_minutes_;
        out["verdicts"] = std::move(verdicts_);
        return out;
    }

private:
    // The minute's `clips` when it is a list the readers can take, else nothing.
    static const Json* clip_list(const Json& minute) {
        if (!minute.is_object()) return nullptr;
        auto it = minute.find("clips");
        return it != minute.end() && it->is_array() ? &*it : nullptr;
    }

    // The GPS source among n clips: the last labelled exactly "front", else the first.
    template <class CameraOf>
    static std::size_t gps_source(std::size_t n, CameraOf camera_of) {
        std::size_t source = 0;
        for (std::size_t j = 0; j < n; ++j) {
            const Json& camera = camera_of(j);
            if (camera.is_string() && camera.get_ref<const std::string&>() == "front") source = j;
        }
        return source;
    }

    bool judge(const std::vector<SeiMetadata>& messages, const Json& stem, Json* verdict) const {
        const auto row_count = static_cast<std::int64_t>(messages.size());
        const std::vector<double> samples = sei::speed_samples_kmh(messages);
        const double avg = detail::average_speed(samples);
        const std::int64_t hour = detail::stem_hour(stem);
        const bool eligible = detail::is_eligible(row_count, hour, avg, thresholds_);
        if (verdict) {
            *verdict = Json::object();
            (*verdict)["minute"] = stem;
            (*verdict)["eligible"] = eligible;
            (*verdict)["row_count"] = row_count;
            (*verdict)["samples_kmh"] = samples;
            (*verdict)["avg_speed_kmh"] = avg;
            (*verdict)["hour"] = hour;
        }
        return eligible;
    }

    void prepare_minute(const Json& minute, Readahead::Taken taken) {
        const auto clips = list_items(member(minute, "clips"), "clips");
        // Every clip is tried, also after one failed: all are read, and the first error met
        // in request order ends the call.
        std::vector<KeptClip> kept;
        bool failed = false;
        for (std::size_t j = 0; j < clips.size(); ++j) {
            const Json& path = member(*clips[j], "path");
            // The readers hold exactly the clips of minutes whose `clips` is a list.
            ClipOutcome outcome = j < taken.clips.size() ? std::move(taken.clips[j]) : read_clip(path, roots_);
            switch (outcome.state) {
            case ClipOutcome::State::Raised: std::rethrow_exception(outcome.error);
            case ClipOutcome::State::Failed: failed = true; continue;
            case ClipOutcome::State::NoSei:
                ++no_valid_sei_;
                failed = true;
                continue;
            case ClipOutcome::State::Kept: break;
            }
            kept.push_back({&member(*clips[j], "camera"), std::move(outcome)});
        }
        if (failed) {
            ++dropped_minutes_;
            return;
        }

        const Json& stem = member(minute, "stem");
        const Json& ts = member(minute, "ts");
        // The stem names the fused file: it must not be able to name a path.
        detail::check_plain_stem(stem);
        if (kept.empty()) throw base::ValueError("a minute to prepare has no clips");
        KeptClip& source = kept[gps_source(kept.size(), [&](std::size_t j) -> const Json& { return *kept[j].camera; })];

        Json verdict;
        const bool eligible = judge(source.outcome.messages, stem, &verdict);
        verdicts_.push_back(std::move(verdict));
        if (eligible) stage_minute(stem, ts, kept, taken.staged);

        const double start = start_seconds(ts, source.outcome.messages);
        std::vector<sei::ClipMessages> pair;
        pair.emplace_back(start, std::move(source.outcome.messages));
        for (auto& p : sei::sample_trip_points(pair)) points_.push_back(p);
    }

    // On a reader: the files an eligible minute will stage, written under temp names. Only
    // for a minute that is plainly well formed and eligible; anything else is left to the
    // judging thread, which then does the work (and raises) in its turn.
    std::optional<StagedMinute> stage_ahead(std::size_t index, const std::vector<ClipOutcome>& outcomes) const {
        const Json& minute = *minute_list_[index];
        const Json* clips = clip_list(minute);
        if (!clips || outcomes.empty() || outcomes.size() != clips->size()) return std::nullopt;
        std::vector<const Json*> cameras;
        for (std::size_t j = 0; j < outcomes.size(); ++j) {
            if (outcomes[j].state != ClipOutcome::State::Kept) return std::nullopt;
            const Json& clip = (*clips)[j];
            auto camera = clip.find("camera");
            if (camera == clip.end() || !camera->is_string()) return std::nullopt;
            cameras.push_back(&*camera);
        }
        auto stem = minute.find("stem");
        if (stem == minute.end() || !stem->is_string() || !minute.contains("ts")) return std::nullopt;
        detail::check_plain_stem(*stem);
        const std::size_t source = gps_source(outcomes.size(), [&](std::size_t j) -> const Json& { return *cameras[j]; });
        if (!judge(outcomes[source].messages, *stem, nullptr)) return std::nullopt;

        const std::string tag = "ahead-" + std::to_string(index);
        StagedMinute staged;
        std::vector<fusion::FusionInput> inputs;
        for (std::size_t j = 0; j < outcomes.size(); ++j) {
            StagedCsv csv;
            csv.temp = join(temp_folder_, tag + "-" + std::to_string(j) + ".sei");
            sei::write_sei_csv(outcomes[j].messages, csv.temp);
            std::string bytes = base::files::read_all(csv.temp);
            csv.size = static_cast<std::int64_t>(bytes.size());
            csv.sha256 = base::hash::sha256_hex(bytes);
            staged.csvs.push_back(std::move(csv));
            inputs.push_back({cameras[j]->get<std::string>(), std::move(bytes)});
        }
        const fusion::FusionResult fused = fusion::fuse_sei_files(inputs);
        staged.fused_temp = join(temp_folder_, tag + ".fused.sei");
        StagingWriter::write_file(staged.fused_temp, fused.data);
        staged.fused_size = static_cast<std::int64_t>(fused.data.size());
        staged.fused_sha256 = fused.sha256;
        return staged;
    }

    void stage_minute(const Json& stem, const Json& ts, std::vector<KeptClip>& kept,
                      const std::optional<StagedMinute>& ahead) {
        const std::string& stem_text = stem.get_ref<const std::string&>();
        std::vector<fusion::FusionInput> inputs;
        Json cameras = Json::array();
        for (std::size_t j = 0; j < kept.size(); ++j) {
            const KeptClip& k = kept[j];
            const ClipOutcome& c = k.outcome;
            const std::string name = last_component(c.path);
            Json clip_item = detail::eligible_item(name, c.path, static_cast<std::int64_t>(c.size), "recent", ts);
            clip_item["hash"] = c.sha256;
            clip_item["minute"] = stem;
            clip_item["camera"] = *k.camera;
            clip_items_.push_back(std::move(clip_item));

            const std::string csv_name = without_extension(name) + ".sei";
            std::string csv_path;
            std::int64_t csv_size = 0;
            std::string csv_sha256;
            if (ahead) {
                csv_path = writer_.commit(ahead->csvs[j].temp, csv_name);
                csv_size = ahead->csvs[j].size;
                csv_sha256 = ahead->csvs[j].sha256;
            } else {
                const std::string temp = writer_.temp_path(csv_name);
                sei::write_sei_csv(c.messages, temp);
                csv_path = writer_.commit(temp);
                // Read back from the staging folder: the fusion and the digest take exactly
                // the bytes that will be uploaded.
                std::string bytes = base::files::read_all(csv_path);
                csv_size = static_cast<std::int64_t>(bytes.size());
                csv_sha256 = base::hash::sha256_hex(bytes);
                inputs.push_back({k.camera->is_string() ? k.camera->get<std::string>() : std::string(), std::move(bytes)});
            }
            Json sei_item = detail::eligible_item(csv_name, csv_path, csv_size, "sei", ts);
            sei_item["hash"] = csv_sha256;
            sei_item["minute"] = stem;
            sei_item["camera"] = *k.camera;
            sei_items_.push_back(std::move(sei_item));
            cameras.push_back(*k.camera);
        }
        const std::string fused_name = stem_text + ".fused.sei";
        std::string fused_path, fused_sha256;
        std::int64_t fused_size = 0;
        if (ahead) {
            fused_path = writer_.commit(ahead->fused_temp, fused_name);
            fused_size = ahead->fused_size;
            fused_sha256 = ahead->fused_sha256;
        } else {
            for (const auto& k : kept)
                if (!k.camera->is_string())
                    throw base::TypeError("camera label must be str, not " + type_name(*k.camera));
            const fusion::FusionResult fused = fusion::fuse_sei_files(inputs);
            fused_path = writer_.write_bytes(fused_name, fused.data);
            fused_size = static_cast<std::int64_t>(fused.data.size());
            fused_sha256 = fused.sha256;
        }
        Json item = detail::eligible_item(fused_name, fused_path, fused_size, "fused_sei", ts);
        item["hash"] = fused_sha256;
        item["minute"] = stem;
        item["cameras"] = std::move(cameras);
        fused_items_.push_back(std::move(item));
    }

    // One log per local day, written a day at a time so that the logs of earlier days stay
    // in place when a later one fails.
    void write_gps_logs() {
        std::stable_sort(points_.begin(), points_.end(),
                         [](const sei::TripPoint& a, const sei::TripPoint& b) { return a.time < b.time; });
        sei::write_day_gps_logs(points_, writer_.temp_folder(), [this](const std::string& written) {
            const std::string path = writer_.commit(written);
            const std::string name = last_component(path);
            struct stat st {};
            if (::stat(path.c_str(), &st) != 0) base::OSError::raise_errno(errno, path);
            Json item = detail::eligible_item(name, path, static_cast<std::int64_t>(st.st_size), "gps",
                                              Json(day_start(name)));
            item["hash"] = detail::sha256_file(path);
            gps_items_.push_back(std::move(item));
        });
    }

    StagingWriter writer_;
    const std::vector<std::string>& roots_;
    detail::Thresholds thresholds_;
    std::optional<unsigned> readers_;
    std::vector<const Json*> minute_list_;
    std::string temp_folder_;
    Json clip_items_ = Json::array(), sei_items_ = Json::array(), fused_items_ = Json::array(),
         gps_items_ = Json::array(), verdicts_ = Json::array();
    std::int64_t no_valid_sei_ = 0, dropped_minutes_ = 0;
    std::vector<sei::TripPoint> points_;
};

// ------------------------------------------------------------------------ numbers

// A threshold as a number: (kind, value) with booleans as 0 and 1.
struct Number {
    bool is_float = false;
    __int128 i = 0;
    double d = 0.0;
};

std::optional<Number> as_number(const Json& v) {
    Number n;
    if (v.is_boolean()) n.i = v.get<bool>() ? 1 : 0;
    else if (v.is_number_unsigned()) n.i = v.get<std::uint64_t>();
    else if (v.is_number_integer()) n.i = v.get<std::int64_t>();
    else if (v.is_number_float()) {
        n.is_float = true;
        n.d = v.get<double>();
    } else return std::nullopt;
    return n;
}

int sign_of(__int128 a, __int128 b) { return a < b ? -1 : (a > b ? 1 : 0); }

// An integer against a double, exactly (no rounding of the integer to a double).
std::optional<int> compare_int_float(__int128 a, double b) {
    if (std::isnan(b)) return std::nullopt;
    if (b >= 18446744073709551616.0) return -1;
    if (b < -9223372036854775808.0) return 1;
    const double floor_b = std::floor(b);
    const auto whole = static_cast<__int128>(floor_b);
    if (a != whole) return sign_of(a, whole);
    return floor_b == b ? 0 : -1;
}

std::optional<int> compare_numbers(const Number& a, const Number& b) {
    if (!a.is_float && !b.is_float) return sign_of(a.i, b.i);
    if (a.is_float && b.is_float) {
        if (std::isnan(a.d) || std::isnan(b.d)) return std::nullopt;
        return a.d < b.d ? -1 : (a.d > b.d ? 1 : 0);
    }
    if (!a.is_float) return compare_int_float(a.i, b.d);
    auto r = compare_int_float(b.i, a.d);
    if (r) return -*r;
    return r;
}

std::optional<int> digit_value(char32_t c) {
    if (c >= U'0' && c <= U'9') return static_cast<int>(c - U'0');
    if (c < 0x80 || base::unicode::general_category(c) != "Nd") return std::nullopt;
    // Decimal digits come in complete runs of ten, zero to nine, so the position in the
    // run of neighbouring digits gives the value.
    int before = 0;
    while (c - static_cast<char32_t>(before) > 0 &&
           base::unicode::general_category(c - static_cast<char32_t>(before) - 1) == "Nd")
        ++before;
    return before % 10;
}

}  // namespace

// ------------------------------------------------------------------------ detail

namespace detail {

std::string sha256_file(const std::string& path) {
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) base::OSError::raise_errno(errno, path);
    base::hash::Sha256 sha;
    std::string buf(std::size_t{1} << 20, '\0');
    while (true) {
        ssize_t r = ::read(fd.get(), buf.data(), buf.size());
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) base::OSError::raise_errno(errno, path);
        if (r == 0) break;
        sha.update(std::string_view(buf.data(), static_cast<std::size_t>(r)));
    }
    return sha.hex_digest();
}

Thresholds resolve_thresholds(const Json& thresholds) {
    Thresholds t{MIN_SPEED_KMH, MAX_SPEED_KMH, NIGHT_START_TIME, NIGHT_END_TIME, MIN_SEI_ROWS_PER_MINUTE};
    if (is_empty_value(thresholds)) return t;
    if (!thresholds.is_object()) throw base::TypeError("thresholds must be a map, not " + type_name(thresholds));
    // A key that is present is taken as sent, null included; only a missing key defaults.
    auto take = [&](const char* key, Json& slot) {
        if (auto it = thresholds.find(key); it != thresholds.end()) slot = *it;
    };
    take("min_speed_kmh", t.min_speed_kmh);
    take("max_speed_kmh", t.max_speed_kmh);
    take("night_start_time", t.night_start_time);
    take("night_end_time", t.night_end_time);
    take("min_sei_rows_per_minute", t.min_sei_rows_per_minute);
    return t;
}

double average_speed(const std::vector<double>& samples) {
    if (samples.empty()) throw base::ValueError("no speed samples");
    // Neumaier's compensated sum; the compensation is added only when it is a finite
    // non-zero amount, so an infinite sum stays infinite rather than NaN.
    double sum = samples.front();
    double c = 0.0;
    for (std::size_t i = 1; i < samples.size(); ++i) {
        const double x = samples[i];
        const double t = sum + x;
        if (std::fabs(sum) >= std::fabs(x)) c += (sum - t) + x;
        else c += (x - t) + sum;
        sum = t;
    }
    if (c != 0.0 && std::isfinite(c)) sum += c;
    return base::numbers::round_half_even(sum / static_cast<double>(samples.size()), 2);
}

std::int64_t stem_hour(const Json& stem) {
    if (!stem.is_string()) throw base::TypeError("'" + type_name(stem) + "' object is not subscriptable");
    const std::u32string text = base::unicode::decode_lossless(stem.get_ref<const std::string&>());
    const std::u32string piece = text.size() > 11 ? text.substr(11, 2) : std::u32string();
    auto invalid = [&] {
        return base::ValueError("invalid literal for int() with base 10: '" + base::unicode::encode_lossless(piece) +
                                "'");
    };
    std::size_t b = 0, e = piece.size();
    while (b < e && base::unicode::is_space(piece[b])) ++b;
    while (e > b && base::unicode::is_space(piece[e - 1])) --e;
    bool negative = false;
    if (b < e && (piece[b] == U'+' || piece[b] == U'-')) negative = piece[b++] == U'-';
    if (b == e) throw invalid();
    std::int64_t value = 0;
    bool after_digit = false;
    for (std::size_t i = b; i < e; ++i) {
        // An underscore may stand between two digits, as in any integer literal.
        if (piece[i] == U'_' && after_digit && i + 1 < e && digit_value(piece[i + 1])) {
            after_digit = false;
            continue;
        }
        const auto d = digit_value(piece[i]);
        if (!d) throw invalid();
        value = value * 10 + *d;
        after_digit = true;
    }
    return negative ? -value : value;
}

void check_plain_stem(const Json& stem) {
    if (!stem.is_string()) return;  // not a name at all: its hour cannot be read either
    const std::string& s = stem.get_ref<const std::string&>();
    bool names_path = s.empty() || s == "." || s == ".." || s.find('/') != std::string::npos ||
                      s.find('\0') != std::string::npos;
#ifdef _WIN32
    names_path = names_path || s.find('\\') != std::string::npos || s.find(':') != std::string::npos;
#endif
    if (names_path) throw base::ValueError("minute name is not a plain file name: '" + s + "'");
}

std::optional<int> compare(const Operand& a, const Json& threshold, const char* op) {
    Number lhs;
    if (std::holds_alternative<double>(a)) {
        lhs.is_float = true;
        lhs.d = std::get<double>(a);
    } else {
        lhs.i = std::get<std::int64_t>(a);
    }
    const auto rhs = as_number(threshold);
    if (!rhs)
        throw base::TypeError(std::string("'") + op + "' not supported between instances of '" +
                              (lhs.is_float ? "float" : "int") + "' and '" + type_name(threshold) + "'");
    return compare_numbers(lhs, *rhs);
}

bool is_eligible(std::int64_t row_count, std::int64_t hour, double avg_speed_kmh, const Thresholds& t) {
    const auto rows = compare(row_count, t.min_sei_rows_per_minute, ">=");
    if (!(rows && *rows >= 0)) return false;
    const auto after_start = compare(hour, t.night_start_time, ">=");
    if (after_start && *after_start >= 0) return false;
    const auto before_end = compare(hour, t.night_end_time, "<");
    if (before_end && *before_end < 0) return false;
    const auto above_min = compare(avg_speed_kmh, t.min_speed_kmh, "<=");
    if (!(above_min && *above_min >= 0)) return false;
    const auto below_max = compare(avg_speed_kmh, t.max_speed_kmh, "<=");
    return below_max && *below_max <= 0;
}

base::Json prepare_upload_set(const base::Json& minutes, const std::vector<std::string>& roots,
                              const base::Json& staging_dir, const base::Json& thresholds,
                              std::optional<unsigned> readers) {
    std::string staging;
    if (is_empty_value(staging_dir)) staging = STAGING_DIR();
    else if (staging_dir.is_string()) staging = staging_dir.get<std::string>();
    else throw base::TypeError("staging folder must be str, not " + type_name(staging_dir));
    if (staging.find('\0') != std::string::npos) throw base::ValueError("embedded null byte");
    make_private_dir(staging);
    detail::Thresholds resolved = detail::resolve_thresholds(thresholds);
    // The minutes' and the day logs' times of one preparation all in one zone.
    base::clock::MachineZone zone;
    return Preparation(std::move(staging), roots, std::move(resolved), readers).run(minutes);
}

}  // namespace detail

base::Json prepare_upload_set(const base::Json& minutes, const std::vector<std::string>& roots,
                              const base::Json& staging_dir, const base::Json& thresholds) {
    return detail::prepare_upload_set(minutes, roots, staging_dir, thresholds, std::nullopt);
}

}  // namespace core::storage::footage
