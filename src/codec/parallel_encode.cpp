// Encoding one large input on several threads with exactly the output of
// the single encoder (Encoder::encode, with its window and its coders).
//
// Why the parse can be split. At any input offset, the encoder's window
// bytes, chain heads and links depend on the input alone: every position is
// inserted exactly once and in order (a searched position after its search,
// the positions inside a match by the skip loop), and the window moves when
// `pos` reaches 2 * dicsiz, that is at the input offsets k * dicsiz, whatever
// the parse was. The read count, and with it `remainder`, follows the same
// fixed schedule. What the parse itself decides is small: where the loop's
// iterations start (a match is skipped without searching), the match held
// by the search of an iteration (`matchlen`, `matchpos`), and which buckets
// its searches flagged crowded since the last slide (a slide clears all
// flags). Two parses that start an iteration at the same offset with the
// same `matchlen`, `matchpos` and set of crowded buckets therefore go on
// identically.
//
// So the input is cut into segments that start at slide offsets. The parse
// of segment k starts from a guess `sync_span` bytes before the segment: the
// window and chains built from the input before that point (the window as
// the single encoder holds it there, stale bytes past the input's end
// included), no crowded bucket and a fresh search. Parses of one input fall
// into the same steps within a few matches, so by the segment's first offset
// the guess most likely iterates where the exact parse does, and from the
// slide there on it flags the same buckets. It keeps its states for the
// segment's first `sync_span` bytes (the head). Each parse also runs on past
// the end of its segment for `sync_span` bytes and keeps those states (the
// tail). When the parse of segment k - 1 is known to be exact, its tail is
// compared with the head of segment k, state by state (ParseState, with the
// crowded buckets compared as sets): at the first equal state the guess is
// exact from there on, and the codes are taken from the tail up to that
// state and from the guess after it. No guess is used without that check.
// When no state agrees, the segment is parsed again exactly, from the exact
// parse's last state (ExactState) to the end of the segment's tail, and that
// parse is compared with the next guess in turn. (Started at the segment's
// own first offset instead, a guess searches where the exact parse often
// skips, flags a bucket the exact parse does not, and then never agrees
// before the next slide: one segment in ten on real data was parsed twice.)
//
// Why the blocks can be split. A block is sent when a group of eight codes
// starts and the block buffer holds `bufsiz` - 24 bytes or more, so block
// boundaries follow from the exact code sequence alone (the groups run on
// across blocks). Each block's trees and bits depend only on its own codes;
// blocks are coded on the workers and their bits joined in order at their
// bit offsets.
//
// The size cap. The single encoder drops output bytes once `compsize`
// reaches `origsize` and then stops. `origsize` grows only with text
// conversion, by one per line end read; reads happen at fixed points of the
// parse (the slides), and a block is sent while the loop stands at a fixed
// offset (the search after the first code of the next block). So the writer
// knows, for every block, the cap that held when it was sent and the read
// count at that moment, and stops exactly where the single encoder stops:
// the same bytes reach the output, the same sizes, CRC and progress marks
// are reported, `unpackable` is set in the same cases.
//
// Reading stays in order on the calling thread, exactly as the single
// encoder reads (the same request sizes, text conversion included), so a
// file that grows while it is read is cut where the single encoder would
// cut it as far as the reading alone decides. Memory is bounded by the
// segments and blocks in flight, not by the input's size.
#include "codec/parallel_encode.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <new>
#include <vector>

#include "codec/segment_parse.h"
#include "common/crc.h"
#include "common/work_pool.h"

namespace kiv {

namespace {

// Bytes of states kept at each end of a parse, and the length of a guess's
// run-up to its segment; at most half the smallest dictionary, so that a
// head or tail lies between two slides.
constexpr std::uint64_t sync_span = 4096;

struct Shape {
    std::uint32_t dicsiz;
    std::uint32_t maxmatch;
};

// What one read of the single encoder leaves behind.
struct ReadPoint {
    std::uint64_t delivered = 0; // input bytes read so far
    std::uint16_t crc = 0;       // their CRC
    std::uint64_t cap = 0;       // the packed form's cap after the read
};

// Reads the input exactly as the single encoder does (dicsiz + maxmatch
// bytes, then dicsiz bytes per slide) into chunks, keeping a ReadPoint per
// read.
class Reader {
  public:
    Reader(ByteSource& in, Shape shape, std::size_t chunk_size, std::uint32_t limit)
        : in_(in), shape_(shape), chunk_size_(chunk_size), limit_(limit) {}

    bool ended() const { return ended_; }
    std::uint64_t delivered() const { return delivered_; }

    // Reads until `offset` bytes are held or the input ended.
    void fill_to(std::uint64_t offset) {
        while (!ended_ && delivered_ < offset) read_once();
    }

    // The state after read `index` (0: the first read; k: the read of the
    // slide at offset k * dicsiz). Reads after the end add nothing.
    ReadPoint point(std::uint64_t index) {
        while (!ended_ && first_point_ + points_.size() <= index) read_once();
        const std::uint64_t last = first_point_ + points_.size() - 1;
        return points_[static_cast<std::size_t>(std::min(index, last) - first_point_)];
    }
    void drop_points_before(std::uint64_t index) {
        while (points_.size() > 1 && first_point_ < index) {
            points_.pop_front();
            ++first_point_;
        }
    }

    // The chunks that hold [from, to), as far as the input goes.
    InputView view(std::uint64_t from, std::uint64_t to) {
        fill_to(to);
        InputView v;
        for (const Filled& f : chunks_) {
            if (f.chunk->offset + f.size <= from && &f != &chunks_.back()) continue;
            if (f.chunk->offset >= to && !v.parts.empty()) break;
            v.parts.push_back({f.chunk, f.size});
        }
        v.reaches_end = ended_ && !v.parts.empty() && v.parts.back().chunk == chunks_.back().chunk;
        return v;
    }
    void drop_chunks_before(std::uint64_t offset) {
        while (chunks_.size() > 1 && chunks_.front().chunk->offset + chunks_.front().size <= offset)
            chunks_.pop_front();
    }

  private:
    void read_once() {
        std::size_t want =
            read_count_ == 0 ? std::size_t{shape_.dicsiz} + shape_.maxmatch : shape_.dicsiz;
        ++read_count_;
        while (want > 0) {
            if (chunks_.empty() || chunks_.back().size == chunk_size_) {
                auto chunk = std::make_shared<InputChunk>();
                chunk->offset = delivered_;
                chunk->bytes = std::make_unique_for_overwrite<std::uint8_t[]>(chunk_size_);
                chunks_.push_back({std::move(chunk), 0});
            }
            Filled& filled = chunks_.back();
            const std::size_t take = std::min(want, chunk_size_ - filled.size);
            std::uint8_t* const at = filled.chunk->bytes.get() + filled.size;
            const std::size_t got = in_.read(std::span(at, take));
            filled.size += got;
            crc_ = update_crc(crc_, at, got);
            delivered_ += got;
            want -= got;
            if (got < take) {
                ended_ = true;
                break;
            }
        }
        points_.push_back({delivered_, crc_, std::uint64_t{limit_} + in_.added_bytes()});
    }

    ByteSource& in_;
    Shape shape_;
    std::size_t chunk_size_;
    std::uint32_t limit_;
    // A chunk and how much of it is filled; only the last one still grows.
    struct Filled {
        std::shared_ptr<InputChunk> chunk;
        std::size_t size;
    };
    std::deque<Filled> chunks_;
    std::deque<ReadPoint> points_;
    std::uint64_t first_point_ = 0;
    std::uint64_t read_count_ = 0;
    std::uint64_t delivered_ = 0;
    std::uint16_t crc_ = 0;
    bool ended_ = false;
};

using StretchPtr = std::shared_ptr<const Stretch>;

// A run of the exact code sequence: codes [first, end) of one stretch.
struct Piece {
    StretchPtr stretch;
    std::size_t first;
    std::size_t end;
};

// The codes of one block.
struct Block {
    std::vector<Piece> pieces;
};

// A block's bits, ready to be joined.
struct BlockBits {
    std::vector<std::uint8_t> bytes; // whole bytes, then the partial one
    std::uint64_t bits = 0;
    std::uint64_t covered = 0;      // input bytes its codes stand for
    std::uint32_t first_length = 0; // input bytes of its first code
    unsigned overlong = 0;          // codes whose length limit was enforced
};

std::size_t byte_offset(const CodeRun& run, std::size_t code) {
    std::size_t matches = 0;
    for (std::size_t i = 0; i < code; i += 64)
        matches += run.matches_in(i, static_cast<unsigned>(std::min<std::size_t>(64, code - i)));
    return code + 2 * matches;
}

// Cuts the exact code sequence into blocks where BlockCoder::output sends
// them: when a group of eight codes starts with the buffer filled to within
// 24 bytes of its end. Groups run on across blocks.
class BlockCutter {
  public:
    explicit BlockCutter(std::size_t buffer_size)
        : limit_(static_cast<std::uint32_t>(buffer_size - BlockCoder::group_room)) {}

    // Appends codes; returns the blocks that became complete.
    std::vector<Block> add(const Piece& piece) {
        std::vector<Block> done;
        const CodeRun& run = piece.stretch->codes;
        std::size_t i = piece.first;
        std::size_t taken_from = i;
        while (i < piece.end) {
            if ((index_ & 7) == 0) {
                if (output_pos_ >= limit_) {
                    if (i > taken_from) current_.pieces.push_back({piece.stretch, taken_from, i});
                    taken_from = i;
                    done.push_back(std::move(current_));
                    current_ = Block{};
                    output_pos_ = 0;
                }
                output_pos_ += 1;
            }
            const auto n =
                static_cast<unsigned>(std::min<std::size_t>(8 - (index_ & 7), piece.end - i));
            output_pos_ += n + 2 * run.matches_in(i, n);
            i += n;
            index_ += n;
        }
        if (piece.end > taken_from)
            current_.pieces.push_back({piece.stretch, taken_from, piece.end});
        return done;
    }
    Block finish() { return std::move(current_); }

  private:
    std::uint32_t limit_;
    std::uint64_t index_ = 0; // codes so far, for the groups of eight
    std::uint32_t output_pos_ = 0;
    Block current_;
};

// Codes one block with a block coder of its own.
BlockBits code_block(const Block& block, int dicbit, std::size_t buffer_size) {
    BlockBits result;
    BlockCoder coder;
    if (coder.buffer_size() != buffer_size) throw std::bad_alloc();
    VectorSink sink;
    BitWriter bits;
    bits.start(sink, 0xFFFFFFFF);
    coder.start(bits, dicbit);
    bool first = true;
    for (const Piece& piece : block.pieces) {
        const CodeRun& run = piece.stretch->codes;
        const std::uint8_t* code = run.bytes() + byte_offset(run, piece.first);
        for (std::size_t i = piece.first; i < piece.end; ++i) {
            std::uint32_t length;
            if (run.is_match(i)) {
                coder.output(static_cast<std::uint16_t>(code[0] + 256),
                             static_cast<std::uint16_t>(code[1] << 8 | code[2]));
                length = code[0] + THRESHOLD;
                code += 3;
            } else {
                coder.output(code[0], 0);
                length = 1;
                code += 1;
            }
            result.covered += length;
            if (first) result.first_length = length;
            first = false;
        }
    }
    coder.send();
    result.overlong = coder.overlong_codes();
    // Seven 0 bits push out the partial byte, if any, padded with 0 bits.
    const unsigned partial = 8u - bits.free_bits();
    bits.putbits(7, 0);
    bits.flush();
    result.bytes = sink.bytes();
    result.bits = result.bytes.size() * 8;
    if (partial != 0) result.bits -= 8 - partial;
    return result;
}

// Joins block bits into the output, capped as the bit writer caps it.
class BitJoiner {
  public:
    explicit BitJoiner(ByteSink& out) : out_(out) {}

    // False when a byte had to be dropped: the cap was reached.
    bool append(const BlockBits& block, std::uint64_t cap) {
        cap_ = cap;
        const auto whole = static_cast<std::size_t>(block.bits / 8);
        const auto rest = static_cast<unsigned>(block.bits % 8);
        staging_.resize(whole);
        if (partial_bits_ == 0) {
            std::memcpy(staging_.data(), block.bytes.data(), whole);
        } else {
            const unsigned keep = partial_bits_;
            unsigned carry = partial_;
            for (std::size_t i = 0; i < whole; ++i) {
                const unsigned v = block.bytes[i];
                staging_[i] = static_cast<std::uint8_t>(carry | (v >> keep));
                carry = (v << (8 - keep)) & 0xFF;
            }
            partial_ = static_cast<std::uint8_t>(carry);
        }
        if (rest != 0) add_bits(block.bytes[whole], rest);
        flush();
        return !dropped_;
    }
    // The seven 0 bits that end the stream.
    bool finish(std::uint64_t cap) {
        staging_.clear();
        cap_ = cap;
        if (partial_bits_ != 0) put(partial_);
        partial_ = 0;
        partial_bits_ = 0;
        flush();
        return !dropped_;
    }
    std::uint64_t emitted() const { return emitted_; }

  private:
    // The top n bits of `value`.
    void add_bits(std::uint8_t value, unsigned n) {
        const unsigned total = partial_bits_ + n;
        const auto merged = static_cast<std::uint8_t>(partial_ | (value >> partial_bits_));
        if (total >= 8) {
            put(merged);
            partial_ = static_cast<std::uint8_t>(value << (8 - partial_bits_));
            partial_bits_ = total - 8;
        } else {
            partial_ = merged;
            partial_bits_ = total;
        }
    }
    void put(std::uint8_t v) { staging_.push_back(v); }
    // Hands on the staged bytes that fit under the cap; the first that does
    // not is dropped, and so is every later one.
    void flush() {
        std::size_t n = staging_.size();
        if (emitted_ + n > cap_) {
            n = static_cast<std::size_t>(cap_ > emitted_ ? cap_ - emitted_ : 0);
            dropped_ = true;
        }
        if (n != 0) out_.write(std::span(staging_.data(), n));
        emitted_ += n;
    }

    ByteSink& out_;
    std::vector<std::uint8_t> staging_;
    std::uint64_t cap_ = 0;
    std::uint64_t emitted_ = 0;
    std::uint8_t partial_ = 0;
    unsigned partial_bits_ = 0;
    bool dropped_ = false;
};

// Writes the blocks in order with the cap the single encoder had when it
// sent each of them, and stops where it stops.
class BlockWriter {
  public:
    BlockWriter(ByteSink& out, Reader& reader, Shape shape,
                const std::function<void(std::uint64_t)>& progress)
        : joiner_(out), reader_(reader), shape_(shape), progress_(progress) {}

    bool stopped() const { return stopped_; }
    // Codes of the blocks written whose length limit was enforced.
    unsigned overlong_codes() const { return overlong_; }
    const ReadPoint& stop() const { return stop_; }
    std::uint64_t emitted() const { return joiner_.emitted(); }
    std::size_t queued() const { return blocks_.size(); }

    void add(std::future<BlockBits> block) { blocks_.push_back(std::move(block)); }

    // Writes the blocks known not to be the last; with `wait`, also waits
    // for their bits, else only takes those already coded.
    void write_ready(bool wait) {
        while (!stopped_ && blocks_.size() >= 2) {
            if (!wait &&
                blocks_.front().wait_for(std::chrono::seconds(0)) != std::future_status::ready)
                return;
            write_front(false);
        }
    }
    // Writes the rest; the input ended at `total`.
    void write_all(std::uint64_t total) {
        write_ready(true);
        total_ = total;
        if (!stopped_ && !blocks_.empty()) write_front(true);
        blocks_.clear();
    }

  private:
    void write_front(bool last) {
        const BlockBits block = blocks_.front().get();
        blocks_.pop_front();
        overlong_ += block.overlong;
        if (last) {
            // Sent at the end, after every read.
            const ReadPoint point = reader_.point(total_ / shape_.dicsiz);
            report(point);
            if (!joiner_.append(block, point.cap) || !joiner_.finish(point.cap)) stopped_ = true;
            stop_ = point;
            return;
        }
        // Sent while the loop searches at the offset after the first code of
        // the next block.
        const std::uint64_t next = offset_ + block.covered;
        const ReadPoint point = reader_.point((next + 1) / shape_.dicsiz);
        report(point);
        if (!joiner_.append(block, point.cap)) {
            // The loop ends with the iteration of that code.
            stopped_ = true;
            const std::uint32_t length = blocks_.front().get().first_length;
            stop_ = reader_.point((next + length) / shape_.dicsiz);
            report(stop_);
            return;
        }
        offset_ = next;
        reader_.drop_points_before((next + 1) / shape_.dicsiz);
    }
    void report(const ReadPoint& point) {
        if (progress_) progress_(point.delivered);
    }

    BitJoiner joiner_;
    Reader& reader_;
    Shape shape_;
    const std::function<void(std::uint64_t)>& progress_;
    std::deque<std::future<BlockBits>> blocks_;
    std::uint64_t offset_ = 0; // input offset of the first code of the front block
    std::uint64_t total_ = 0;
    bool stopped_ = false;
    unsigned overlong_ = 0;
    ReadPoint stop_{};
};

} // namespace

std::size_t default_segment_size(int method) {
    (void)method;
    return std::size_t{512} << 10;
}

std::size_t segment_size_for(int method, std::uint64_t size, unsigned workers) {
    const std::uint64_t largest = default_segment_size(method);
    const std::uint64_t dicsiz = std::uint64_t{1}
                                 << methods[static_cast<std::size_t>(method)].dictionary_bits;
    const std::uint64_t smallest = 4 * dicsiz;
    if (workers <= 1) return static_cast<std::size_t>(largest);
    // Whole dictionaries, so that every segment starts at a slide.
    const std::uint64_t share = size / workers / dicsiz * dicsiz;
    return static_cast<std::size_t>(std::clamp(share, smallest, std::max(smallest, largest)));
}

ParallelEncodeResult encode_parallel(int method, ByteSource& in, ByteSink& out, std::uint32_t limit,
                                     const ParallelEncoding& how) {
    const Encoder shape_of(method);
    const int dicbit = shape_of.dicbit();
    const Shape shape{std::uint32_t{1} << dicbit, 256};
    const std::size_t buffer_size = shape_of.block_buffer_size();
    const std::uint64_t reach = shape.dicsiz + 2 * shape.maxmatch; // read ahead of a stop
    const std::uint64_t history = 3 * std::uint64_t{shape.dicsiz}; // read behind a start

    // Each worker holds about 2 MiB (a segment's input and codes, an
    // encoder); beyond 16 of them the memory grows faster than the speed.
    std::unique_ptr<WorkPool> own_pool;
    if (how.pool == nullptr) own_pool = std::make_unique<WorkPool>(std::min(how.threads, 16u));
    WorkPool& pool = how.pool != nullptr ? *how.pool : *own_pool;
    const unsigned workers = std::max(1u, std::min(pool.size(), 16u));
    // An input of a few segments is cut finer, so that every worker gets a
    // part of it rather than waiting for the few that got one.
    const std::uint64_t segment =
        how.segment_size != 0 ? how.segment_size : segment_size_for(method, limit, workers);

    Reader reader(in, shape, static_cast<std::size_t>(segment), limit);
    BlockWriter writer(out, reader, shape, how.progress);
    BlockCutter cutter(buffer_size);

    std::deque<std::future<StretchPtr>> guesses;
    std::uint64_t next_segment = 0;
    bool all_submitted = false;
    const std::size_t max_guesses = workers + 2;
    const std::size_t max_blocks = 2 * std::size_t{workers} + 4;

    const auto parse = [&](ParseJob job) {
        return pool.submit(
            [job = std::move(job)] { return StretchPtr(new Stretch(run_parse(job))); },
            WorkPool::Lane::soon);
    };
    const auto submit_next = [&] {
        const std::uint64_t start = next_segment * segment;
        if (next_segment > 0) {
            reader.fill_to(start + 1);
            if (reader.delivered() <= start) {
                all_submitted = true;
                return;
            }
        }
        ParseJob job;
        job.method = method;
        if (next_segment > 0) {
            // The guess starts a little before the segment: by the segment's
            // first offset it has most likely fallen into the exact parse's
            // steps, and from the slide there on its crowded buckets are
            // those of the exact parse too.
            job.start.kind = StretchStart::fresh;
            job.start.offset = start - sync_span;
            job.start.slide = start - shape.dicsiz;
        }
        job.head_begin = start;
        job.head_end = start + sync_span;
        job.tail_begin = start + segment;
        job.tail_end = start + segment + sync_span;
        const std::uint64_t from = job.start.slide;
        job.input = reader.view(from > history ? from - history : 0, job.tail_end + reach);
        guesses.push_back(parse(std::move(job)));
        ++next_segment;
    };
    const auto emit = [&](const StretchPtr& stretch, std::size_t first, std::size_t end) {
        if (end <= first) return;
        for (Block& block : cutter.add({stretch, first, end})) {
            while (writer.queued() >= max_blocks && !writer.stopped()) writer.write_ready(true);
            writer.add(pool.submit([block = std::move(block), dicbit,
                                    buffer_size] { return code_block(block, dicbit, buffer_size); },
                                   WorkPool::Lane::urgent));
        }
        writer.write_ready(false);
    };

    StretchPtr exact;
    std::size_t exact_from = 0; // codes of `exact` before this one are emitted
    while (!writer.stopped()) {
        while (!all_submitted && guesses.size() < max_guesses) submit_next();
        if (guesses.empty()) break;
        const StretchPtr guess = guesses.front().get();
        guesses.pop_front();
        if (!exact) {
            exact = guess;
        } else if (!exact->finished) {
            if (const std::optional<SyncPoint> sync = find_sync(*exact, *guess)) {
                emit(exact, exact_from, exact->tail[sync->tail_index].codes);
                exact = guess;
                exact_from = guess->head[sync->head_index].codes;
            } else {
                // No state agreed: parse the guess's segment again, exactly,
                // from the exact parse's last state.
                ParseJob job;
                job.method = method;
                job.start.kind = StretchStart::exact;
                job.start.from = exact->end;
                const std::uint64_t at = job.start.from.at.offset;
                job.start.slide = at - at % shape.dicsiz;
                job.tail_begin = guess->tail_begin;
                job.tail_end = guess->tail_end;
                const std::uint64_t from = job.start.slide;
                job.input = reader.view(from > history ? from - history : 0, job.tail_end + reach);
                emit(exact, exact_from, exact->codes.count());
                // On this thread: nothing else can go on until it is done.
                exact = StretchPtr(new Stretch(run_parse(job)));
                exact_from = 0;
            }
        }
        if (exact->finished) {
            emit(exact, exact_from, exact->codes.count());
            break;
        }
        const std::uint64_t keep = exact->first_offset - exact->first_offset % shape.dicsiz;
        reader.drop_chunks_before(keep > history ? keep - history : 0);
    }
    if (!writer.stopped()) {
        Block last = cutter.finish();
        writer.add(pool.submit([block = std::move(last), dicbit,
                                buffer_size] { return code_block(block, dicbit, buffer_size); },
                               WorkPool::Lane::urgent));
        writer.write_all(reader.delivered());
    }

    const ReadPoint& end = writer.stop();
    ParallelEncodeResult result;
    result.encoded.plain_size = static_cast<std::uint32_t>(end.delivered);
    result.encoded.coded_size = static_cast<std::uint32_t>(writer.emitted());
    result.encoded.unpackable = writer.stopped();
    result.encoded.overlong_codes = writer.overlong_codes();
    result.crc = end.crc;
    result.added = static_cast<std::uint32_t>(end.cap - limit);
    return result;
}

} // namespace kiv
