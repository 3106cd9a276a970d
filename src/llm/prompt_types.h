// How the prompt records and the store records they hold appear to the template engine.
#pragma once

#include "llm/prompt_data.h"
#include "templating/value.h"

namespace kestrum::llm {

const templating::RecordType<records::EntityData>& entityDataType();
const templating::RecordType<EntityPromptData>& entityPromptDataType();
const templating::RecordType<FilePromptData>& filePromptDataType();
const templating::RecordType<FolderPromptData>& folderPromptDataType();
const templating::RecordType<ProjectPromptData>& projectPromptDataType();

} // namespace kestrum::llm
