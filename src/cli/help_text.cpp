// The help text of the documentation run (-h, --help).
#include "cli/help_text.h"

namespace kestrum::cli {

// Written to standard output by runDoc when -h or --help is set. Each long flag is listed with its
// short alias, and both bind one DocOptions field. The store default shown here is the path that
// settleStorePath picks when no store is given. The "regen" and "version" commands are dispatched
// in main before any flags are parsed.
const char* const kHelpText =
    "kestrum - AI-powered software documentation tool\n"
    "\n"
    "Usage:\n"
    "  kestrum [flags]\n"
    "  kestrum regen -id N [flags]   Regenerate one entity in an existing store\n"
    "\n"
    "Commands:\n"
    "  regen                         Regenerate an entity; requires -id (store entity ID)\n"
    "                                and the same -url/-api-key/-model backend as the run\n"
    "                                that produced the store\n"
    "  version                       Print version information (same as -v/--version)\n"
    "\n"
    "Flags:\n"
    "  --root, -r string            Comma-separated directories to scan (default \".\")\n"
    "  --exclude, -x string         Comma-separated directories to exclude\n"
    "  --exclude-gitignore, -xg     Also exclude paths listed in .gitignore\n"
    "  --database, -db string        Path to the binary store file (default "
    "\"outputs/kestrum.bin\")\n"
    "  --url, -u string              OpenAI /v1/ Compatible API base URL (required for LLM runs;\n"
    "                                omit only with --analysis-only, --export, or --dry-run)\n"
    "  --api-key, -k string          OpenAI /v1/ Compatible API key (or OPENAI_API_KEY env)\n"
    "  --model, -m string            Model name\n"
    "  --parallel, -p int            Parallel LLM requests (-1 = auto-detect, llama.cpp only)\n"
    "  --workers, -w int             Parallel discovery workers (default half of CPU count)\n"
    "  --export, -e string           Export existing store to Obsidian ZIP\n"
    "  --analysis-only, -ao          Run structural analysis without LLM calls\n"
    "  --log-level, -l string        Logging level: none, debug, info, warn, error\n"
    "  --dry-run, -dr                Validate prompts without calling LLM\n"
    "  --start-phase, -sp int        Start pipeline from phase N (0 = all)\n"
    "  --timeout, -to int            LLM request timeout in seconds (default 600)\n"
    "  --version, -v                 Print version information\n"
    "  --help, -h                    Show this help message\n";

} // namespace kestrum::cli
