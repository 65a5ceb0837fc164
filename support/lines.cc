// SPDX-License-Identifier: ISC
#include "support/lines.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "support/config.h"

// Only this reader reads its streams: the unlocked call, where there is one,
// saves a lock per call.
#ifdef NEWS_HAVE_FGETS_UNLOCKED
#define read_chunk fgets_unlocked
#else
#define read_chunk fgets
#endif

// A stream's record together with the stream pointer that keys it, so that
// the key bytes live exactly as long as the entry.
struct stream_record {
    line_state state;
    FILE *stream;
};

keyed_table *line_states;
constexpr uint32_t line_state_chains = 30;

// The stream read last and its record, found again without the table while
// the same stream is read.
static FILE *memo_stream;
static line_state *memo_state;

// After a line longer than this a short line gives memory back.
constexpr int32_t long_line = 2048;

static span stream_key(FILE *const *stream) {
    return span{reinterpret_cast<const char *>(stream), int32_t(sizeof *stream)};
}

static line_state *find_state(FILE *stream) {
    span value = table_get(line_states, stream_key(&stream));
    return reinterpret_cast<line_state *>(const_cast<char *>(value.bytes));
}

static line_state *find_or_add_state(FILE *stream) {
    if (line_states == nullptr) {
        line_states = table_create(line_state_chains, nullptr);
        if (line_states == nullptr) {
            return nullptr;
        }
    }
    if (line_state *state = find_state(stream)) {
        return state;
    }
    stream_record *record = static_cast<stream_record *>(malloc(sizeof(stream_record)));
    if (record == nullptr) {
        return nullptr;
    }
    memset(record, 0, sizeof *record);
    record->state.size = line_start_size;
    record->state.step = line_growth_step;
    record->stream = stream;
    span value{reinterpret_cast<const char *>(&record->state), int32_t(sizeof record->state)};
    if (!table_put(line_states, stream_key(&record->stream), value)) {
        free(record);
        return nullptr;
    }
    return &record->state;
}

static line_state *state_for(FILE *stream) {
    if (stream == memo_stream && memo_state != nullptr) {
        return memo_state;
    }
    line_state *found = find_or_add_state(stream);
    if (found != nullptr) {
        memo_stream = stream;
        memo_state = found;
    }
    return found;
}

static void set_read_limit(line_state *state, int32_t limit) {
    uint32_t effective = state->size;
    if (limit >= 0 && uint32_t(limit) < effective) {
        effective = uint32_t(limit);
    }
    state->effective_limit = effective;
    state->sentinel = state->buffer + effective - 2;
}

// Reads into [write_pos, end) with the sentinel cleared.  The last byte of the
// area is marked too: fgets puts its NUL there only when it filled the area,
// which tells a NUL byte of the input at the sentinel from the line's end.
static bool read_into(line_state *state, char *end, FILE *stream) {
    *state->sentinel = '\0';
    end[-1] = '\1';
    return read_chunk(state->write_pos, int(end - state->write_pos), stream) != nullptr;
}

static bool line_goes_on(const line_state *state, const char *end) {
    char c = *state->sentinel;
    return (c != '\0' && c != '\n') || (c == '\0' && end[-1] == '\0');
}

// A line that would need more than the buffer limit: the rest of it is read
// and dropped, and the record starts over with a fresh buffer, so that the
// stream's next line comes whole.
static char *give_up_long_line(line_state *state, FILE *stream) {
    char *chunk = state->buffer;
    int room = int(state->size);
    for (;;) {
        // fgets puts its NUL in the last byte only when it filled the area.
        chunk[room - 1] = '\1';
        if (read_chunk(chunk, room, stream) == nullptr || chunk[room - 1] != '\0' ||
            chunk[room - 2] == '\n') {
            break;
        }
    }
    bool read_error = ferror(stream);
    free(state->buffer);
    state->buffer = nullptr;
    state->size = line_start_size;
    state->last_length = 0;
    if (!read_error) {
        errno = EOVERFLOW;
    }
    return nullptr;
}

char *read_line_shared(FILE *stream, int32_t limit, int32_t *length_out) {
    if (limit >= 0 && limit < 2) {
        return nullptr;
    }
    line_state *state = state_for(stream);
    if (state == nullptr) {
        return nullptr;
    }
    if (state->buffer == nullptr) {
        state->buffer = static_cast<char *>(malloc(state->size));
        if (state->buffer == nullptr) {
            return nullptr;
        }
    }

    state->write_pos = state->buffer;
    set_read_limit(state, limit);
    char *end = state->buffer + state->effective_limit;
    if (!read_into(state, end, stream)) {
        return nullptr;
    }
    bool cut = false;
    while (line_goes_on(state, end)) {
        if (limit >= 0 && state->effective_limit >= uint32_t(limit)) {
            cut = true;
            break;
        }
        if (uint64_t(state->size) + state->step > line_buffer_limit) {
            return give_up_long_line(state, stream);
        }
        uint32_t old = state->size;
        state->size = old + state->step;
        char *grown = static_cast<char *>(realloc(state->buffer, state->size));
        if (grown == nullptr) {
            free(state->buffer);
            state->buffer = nullptr;
            return nullptr;
        }
        state->buffer = grown;
        // Over the NUL that ended the previous read.
        state->write_pos = state->buffer + old - 1;
        set_read_limit(state, limit);
        end = state->write_pos + state->step + 1;
        if (!read_into(state, end, stream)) {
            // fgets leaves what it copied before a read error without its
            // NUL: none of it is handed out.
            if (ferror(stream)) {
                state->last_length = 0;
                return nullptr;
            }
            break;
        }
    }

    int32_t length = int32_t(strlen(state->buffer));
    if ((length == 0 || state->buffer[length - 1] != '\n') && !cut && !feof(stream) &&
        !ferror(stream)) {
        // The line held a NUL byte: fgets stopped at a newline that lies
        // behind it, so the line keeps that newline and never merges with
        // the next.
        state->buffer[length++] = '\n';
        state->buffer[length] = '\0';
    }
    if (length_out != nullptr) {
        *length_out = length;
    }
    if (state->last_length > long_line && length <= long_line - 1) {
        state->size = state->step + 1 + uint32_t(length);
        char *shrunk = static_cast<char *>(realloc(state->buffer, state->size));
        if (shrunk == nullptr) {
            free(state->buffer);
            state->buffer = nullptr;
            state->last_length = length;
            return nullptr;
        }
        state->buffer = shrunk;
    }
    state->last_length = length;
    return state->buffer;
}

char *read_line(FILE *stream) {
    char *line = read_line_shared(stream, -1, nullptr);
    return line != nullptr ? dup_string(line) : nullptr;
}

char *read_joined(FILE *stream, int32_t limit, int strip) {
    char *line;
    int32_t n;
    do {
        line = read_line_shared(stream, limit, &n);
        if (line == nullptr) {
            return nullptr;
        }
    } while (line[0] == '#');
    // A limit above the buffer's size lets the growth reads pass it by up
    // to a step: a first line that reaches the budget is the whole logical
    // line, continued or not.
    if (limit >= 0) {
        if (n >= limit) {
            return dup_string(line);
        }
        limit -= n;
    }

    char *joined = dup_string(line);
    while (n > 1 && joined[n - 2] == '\\' && joined[n - 1] == '\n') {
        n -= 2;
        joined[n] = '\0';
        int32_t m;
        char *next = read_line_shared(stream, limit, &m);
        if (next == nullptr) {
            if (ferror(stream)) {
                free(joined);
                return nullptr;
            }
            return joined;
        }
        if (strip) {
            while (*next == ' ' || *next == '\t') {
                ++next;
                --m;
            }
        }
        if (int64_t(n) + m > int64_t(line_buffer_limit)) {
            free(joined);
            errno = EOVERFLOW;
            return nullptr;
        }
        char *longer = join3(joined, "", next);
        free(joined);
        joined = longer;
        n += m;
        if (limit >= 0) {
            // A spent budget ends the logical line at once, even where the
            // line read last asks for a continuation.
            limit -= m;
            if (limit <= 0) {
                return joined;
            }
        }
    }
    return joined;
}

char *read_joined_strip(FILE *stream) {
    return read_joined(stream, -1, 1);
}

char *read_line_mode(FILE *stream, int32_t limit, int mode) {
    if (mode == 1) {
        return read_joined(stream, limit, 1);
    }
    if (mode == 2) {
        return read_joined(stream, limit, 0);
    }
    char *line = read_line_shared(stream, limit, nullptr);
    return line != nullptr ? dup_string(line) : nullptr;
}
