#include "tests/support/interface_document.hpp"

namespace zorv_test {
namespace {

// The methods mirror the service block of the built-in schema, the
// descriptions the comment lines in front of its methods and types.
constexpr std::string_view kInterfaceDocument = R"json(
{
  "components": {
    "schemas": {
      "AudioFileInfo": {
        "description": "─── Embedded Types ───",
        "properties": {
          "created_at": {
            "minimum": 0,
            "type": "integer"
          },
          "filename": {
            "type": "string"
          },
          "format": {
            "type": "string"
          },
          "size": {
            "minimum": 0,
            "type": "integer"
          }
        },
        "required": [
          "filename",
          "format",
          "size",
          "created_at"
        ],
        "title": "AudioFileInfo",
        "type": "object"
      },
      "AudioFormat": {
        "enum": [
          "wav",
          "ogg"
        ],
        "title": "AudioFormat",
        "type": "string"
      },
      "DeviceStatus": {
        "description": "This device of a store shared through a file-sync engine: its contributor id, whether it adopts conflict copies, and the conflict copies waiting",
        "properties": {
          "adopts_conflict_copies": {
            "type": "boolean"
          },
          "conflict_copies": {
            "items": {
              "type": "string"
            },
            "type": "array"
          },
          "contributor_id": {
            "minimum": 0,
            "type": "integer"
          },
          "num_contributors": {
            "minimum": 0,
            "type": "integer"
          },
          "shared": {
            "type": "boolean"
          }
        },
        "required": [
          "shared",
          "contributor_id",
          "num_contributors",
          "adopts_conflict_copies",
          "conflict_copies"
        ],
        "title": "DeviceStatus",
        "type": "object"
      },
      "Folder": {
        "description": "Folder [rootobject]",
        "properties": {
          "created_at": {
            "description": "UTC timestamp in format YYYY-MM-DD HH:MM:SS",
            "pattern": "^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}$",
            "type": "string"
          },
          "name": {
            "type": "string"
          },
          "parent_path": {
            "type": "string"
          },
          "sid": {
            "type": "string"
          }
        },
        "required": [
          "sid",
          "name",
          "parent_path",
          "created_at"
        ],
        "title": "Folder",
        "type": "object"
      },
      "PathEntries": {
        "description": "The folders and topics at a path or directly under it",
        "properties": {
          "folders": {
            "items": {
              "$ref": "#/components/schemas/Folder"
            },
            "type": "array"
          },
          "missing_folders": {
            "items": {
              "type": "string"
            },
            "type": "array"
          },
          "topics": {
            "items": {
              "$ref": "#/components/schemas/Topic"
            },
            "type": "array"
          }
        },
        "required": [
          "folders",
          "missing_folders",
          "topics"
        ],
        "title": "PathEntries",
        "type": "object"
      },
      "SearchField": {
        "enum": [
          "name",
          "content",
          "transform",
          "transcript",
          "path"
        ],
        "title": "SearchField",
        "type": "string"
      },
      "SearchHit": {
        "description": "A topic a search found: the field that matched (key: its style or recording), a snippet with the match between « and »",
        "properties": {
          "field": {
            "$ref": "#/components/schemas/SearchField"
          },
          "key": {
            "type": "string"
          },
          "name": {
            "type": "string"
          },
          "path": {
            "type": "string"
          },
          "score": {
            "type": "number"
          },
          "sid": {
            "type": "string"
          },
          "snippet": {
            "type": "string"
          }
        },
        "required": [
          "sid",
          "path",
          "name",
          "field",
          "snippet",
          "score"
        ],
        "title": "SearchHit",
        "type": "object"
      },
      "SearchProgress": {
        "description": "How far the index build at start got, in topics",
        "properties": {
          "done": {
            "minimum": 0,
            "type": "integer"
          },
          "total": {
            "minimum": 0,
            "type": "integer"
          }
        },
        "required": [
          "done",
          "total"
        ],
        "title": "SearchProgress",
        "type": "object"
      },
      "SearchResult": {
        "description": "The best hits first; substring: the words found nothing and the hits contain the terms inside words",
        "properties": {
          "hits": {
            "items": {
              "$ref": "#/components/schemas/SearchHit"
            },
            "type": "array"
          },
          "indexing": {
            "$ref": "#/components/schemas/SearchProgress"
          },
          "substring": {
            "type": "boolean"
          }
        },
        "required": [
          "hits",
          "substring"
        ],
        "title": "SearchResult",
        "type": "object"
      },
      "Topic": {
        "description": "─── Root Objects ─── Topic [rootobject]",
        "properties": {
          "audio_files": {
            "items": {
              "$ref": "#/components/schemas/AudioFileInfo"
            },
            "type": "array"
          },
          "content": {
            "type": "string"
          },
          "created_at": {
            "description": "UTC timestamp in format YYYY-MM-DD HH:MM:SS",
            "pattern": "^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}$",
            "type": "string"
          },
          "name": {
            "type": "string"
          },
          "parent_path": {
            "type": "string"
          },
          "sid": {
            "type": "string"
          },
          "transforms": {
            "items": {
              "$ref": "#/components/schemas/TransformInfo"
            },
            "type": "array"
          }
        },
        "required": [
          "sid",
          "name",
          "parent_path",
          "content",
          "audio_files",
          "transforms",
          "created_at"
        ],
        "title": "Topic",
        "type": "object"
      },
      "Transcript": {
        "description": "A recording's text with the times of its segments (seconds)",
        "properties": {
          "duration": {
            "type": "number"
          },
          "engine": {
            "type": "string"
          },
          "language": {
            "type": "string"
          },
          "model": {
            "type": "string"
          },
          "segments": {
            "items": {
              "$ref": "#/components/schemas/TranscriptSegment"
            },
            "type": "array"
          },
          "text": {
            "type": "string"
          }
        },
        "required": [
          "text",
          "language",
          "engine",
          "model",
          "duration",
          "segments"
        ],
        "title": "Transcript",
        "type": "object"
      },
      "TranscriptSegment": {
        "properties": {
          "end": {
            "type": "number"
          },
          "start": {
            "type": "number"
          },
          "text": {
            "type": "string"
          }
        },
        "required": [
          "start",
          "end",
          "text"
        ],
        "title": "TranscriptSegment",
        "type": "object"
      },
      "TranscriptionJob": {
        "description": "A transcription job; elapsed_seconds runs from its start to its end",
        "properties": {
          "elapsed_seconds": {
            "type": "number"
          },
          "engine": {
            "type": "string"
          },
          "error": {
            "type": "string"
          },
          "filename": {
            "type": "string"
          },
          "fraction": {
            "type": "number"
          },
          "job_id": {
            "type": "string"
          },
          "state": {
            "$ref": "#/components/schemas/TranscriptionState"
          },
          "topic_sid": {
            "type": "string"
          },
          "transcript": {
            "$ref": "#/components/schemas/Transcript"
          }
        },
        "required": [
          "job_id",
          "topic_sid",
          "filename",
          "state",
          "fraction",
          "engine",
          "elapsed_seconds"
        ],
        "title": "TranscriptionJob",
        "type": "object"
      },
      "TranscriptionState": {
        "enum": [
          "running",
          "done",
          "failed",
          "cancelled"
        ],
        "title": "TranscriptionState",
        "type": "string"
      },
      "TransformInfo": {
        "properties": {
          "created_at": {
            "minimum": 0,
            "type": "integer"
          },
          "filename": {
            "type": "string"
          },
          "size": {
            "minimum": 0,
            "type": "integer"
          },
          "style": {
            "type": "string"
          }
        },
        "required": [
          "style",
          "filename",
          "size",
          "created_at"
        ],
        "title": "TransformInfo",
        "type": "object"
      },
      "TransformStyle": {
        "description": "Zorv Voice — Voice-to-Markdown Transcription ─── Enums ───",
        "enum": [
          "spellcheck",
          "specs",
          "code",
          "docs",
          "legal",
          "story",
          "summary",
          "technical",
          "business",
          "meeting",
          "email",
          "dutch",
          "french",
          "arabic"
        ],
        "title": "TransformStyle",
        "type": "string"
      },
      "qtime": {
        "description": "UTC timestamp in format YYYY-MM-DD HH:MM:SS (internally u32 epoch seconds)",
        "examples": [
          "2025-01-01 00:00:00",
          "2038-01-19 03:14:07"
        ],
        "pattern": "^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}$",
        "type": "string"
      }
    }
  },
  "info": {
    "description": "Voice transcription and topic management",
    "title": "VoiceService",
    "version": "1.0.0"
  },
  "methods": [
    {
      "description": "Bulk listing (returns full objects, not just SIDs)",
      "name": "VoiceService.list_all_topics",
      "params": [],
      "result": {
        "description": "Method result",
        "name": "result",
        "schema": {
          "items": {
            "$ref": "#/components/schemas/Topic"
          },
          "type": "array"
        }
      },
      "summary": "list_all_topics"
    },
    {
      "name": "VoiceService.list_all_folders",
      "params": [],
      "result": {
        "description": "Method result",
        "name": "result",
        "schema": {
          "items": {
            "$ref": "#/components/schemas/Folder"
          },
          "type": "array"
        }
      },
      "summary": "list_all_folders"
    },
    {
      "description": "Topic lifecycle",
      "name": "VoiceService.create_topic",
      "params": [
        {
          "name": "name",
          "required": true,
          "schema": {
            "type": "string"
          }
        },
        {
          "name": "parent_path",
          "required": true,
          "schema": {
            "type": "string"
          }
        }
      ],
      "result": {
        "description": "Method result",
        "name": "result",
        "schema": {
          "$ref": "#/components/schemas/Topic"
        }
      },
      "summary": "create_topic"
    },
    {
      "name": "VoiceService.create_folder",
      "params": [
        {
          "name": "name",
          "required": true,
          "schema": {
            "type": "string"
          }
        },
        {
          "name": "parent_path",
          "required": true,
          "schema": {
            "type": "string"
          }
        }
      ],
      "result": {
        "description": "Method result",
        "name": "result",
        "schema": {
          "$ref": "#/components/schemas/Folder"
        }
      },
      "summary": "create_folder"
    },
    {
      "name": "VoiceService.rename_topic",
      "params": [
        {
          "name": "topic_sid",
          "required": true,
          "schema": {
            "type": "string"
          }
        },
        {
          "name": "new_name",
          "required": true,
          "schema": {
            "type": "string"
          }
        }
      ],
      "result": {
        "description": "Method result",
        "name": "result",
        "schema": {
          "$ref": "#/components/schemas/Topic"
        }
      },
      "summary": "rename_topic"
    },
    {
      "name": "VoiceService.rename_folder",
      "params": [
        {
          "name": "folder_sid",
          "required": true,
          "schema": {
            "type": "string"
          }
        },
        {
          "name": "new_name",
          "required": true,
          "schema": {
            "type": "string"
          }
        }
      ],
      "result": {
        "description": "Method result",
        "name": "result",
        "schema": {
          "$ref": "#/components/schemas/Folder"
        }
      },
      "summary": "rename_folder"
    },
    {
      "name": "VoiceService.move_topic",
      "params": [
        {
          "name": "topic_sid",
          "required": true,
          "schema": {
            "type": "string"
          }
        },
        {
          "name": "dest_path",
          "required": true,
          "schema": {
            "type": "string"
          }
        }
      ],
      "result": {
        "description": "Method result",
        "name": "result",
        "schema": {
          "$ref": "#/components/schemas/Topic"
        }
      },
      "summary": "move_topic"
    },
    {
      "name": "VoiceService.move_folder",
      "params": [
        {
          "name": "folder_sid",
          "required": true,
          "schema": {
            "type": "string"
          }
        },
        {
          "name": "dest_path",
          "required": true,
          "schema": {
            "type": "string"
          }
        }
      ],
      "result": {
        "description": "Method result",
        "name": "result",
        "schema": {
          "$ref": "#/components/schemas/Folder"
        }
      },
      "summary": "move_folder"
    },
    {
      "name": "VoiceService.delete_topic",
      "params": [
        {
          "name": "topic_sid",
          "required": true,
          "schema": {
            "type": "string"
          }
        }
      ],
      "result": {
        "description": "Method result",
        "name": "result",
        "schema": {
          "type": "boolean"
        }
      },
      "summary": "delete_topic"
    },
    {
      "name": "VoiceService.delete_folder",
      "params": [
        {
          "name": "folder_sid",
          "required": true,
          "schema": {
            "type": "string"
          }
        }
      ],
      "result": {
        "description": "Method result",
        "name": "result",
        "schema": {
          "type": "boolean"
        }
      },
      "summary": "delete_folder"
    },
    {
      "name": "VoiceService.reset_topic",
      "params": [
        {
          "name": "topic_sid",
          "required": true,
          "schema": {
            "type": "string"
          }
        }
      ],
      "result": {
        "description": "Method result",
        "name": "result",
        "schema": {
          "$ref": "#/components/schemas/Topic"
        }
      },
      "summary": "reset_topic"
    },
    {
      "description": "Content",
      "name": "VoiceService.save_content",
      "params": [
        {
          "name": "topic_sid",
          "required": true,
          "schema": {
            "type": "string"
          }
        },
        {
          "name": "content",
          "required": true,
          "schema": {
            "type": "string"
          }
        }
      ],
      "result": {
        "description": "Method result",
        "name": "result",
        "schema": {
          "$ref": "#/components/schemas/Topic"
        }
      },
      "summary": "save_content"
    },
    {
      "description": "AI transformation",
      "name": "VoiceService.transform_content",
      "params": [
        {
          "name": "topic_sid",
          "required": true,
          "schema": {
            "type": "string"
          }
        },
        {
          "name": "style",
          "required": true,
          "schema": {
            "type": "string"
          }
        }
      ],
      "result": {
        "description": "Method result",
        "name": "result",
        "schema": {
          "$ref": "#/components/schemas/Topic"
        }
      },
      "summary": "transform_content"
    },
    {
      "description": "A transform's Markdown written back as saved, without an AI call",
      "name": "VoiceService.restore_transform",
      "params": [
        {
          "name": "topic_sid",
          "required": true,
          "schema": {
            "type": "string"
          }
        },
        {
          "name": "style",
          "required": true,
          "schema": {
            "type": "string"
          }
        },
        {
          "name": "markdown",
          "required": true,
          "schema": {
            "type": "string"
          }
        }
      ],
      "result": {
        "description": "Method result",
        "name": "result",
        "schema": {
          "$ref": "#/components/schemas/Topic"
        }
      },
      "summary": "restore_transform"
    },
    {
      "description": "Audio file management",
      "name": "VoiceService.get_audio_path",
      "params": [
        {
          "name": "topic_sid",
          "required": true,
          "schema": {
            "type": "string"
          }
        }
      ],
      "result": {
        "description": "Method result",
        "name": "result",
        "schema": {
          "type": "string"
        }
      },
      "summary": "get_audio_path"
    },
    {
      "name": "VoiceService.register_audio",
      "params": [
        {
          "name": "topic_sid",
          "required": true,
          "schema": {
            "type": "string"
          }
        },
        {
          "name": "filename",
          "required": true,
          "schema": {
            "type": "string"
          }
        },
        {
          "name": "format",
          "required": true,
          "schema": {
            "type": "string"
          }
        },
        {
          "name": "size",
          "required": true,
          "schema": {
            "minimum": 0,
            "type": "integer"
          }
        }
      ],
      "result": {
        "description": "Method result",
        "name": "result",
        "schema": {
          "$ref": "#/components/schemas/Topic"
        }
      },
      "summary": "register_audio"
    },
    {
      "name": "VoiceService.delete_audio",
      "params": [
        {
          "name": "topic_sid",
          "required": true,
          "schema": {
            "type": "string"
          }
        },
        {
          "name": "filename",
          "required": true,
          "schema": {
            "type": "string"
          }
        }
      ],
      "result": {
        "description": "Method result",
        "name": "result",
        "schema": {
          "$ref": "#/components/schemas/Topic"
        }
      },
      "summary": "delete_audio"
    },
    {
      "description": "Lookups by path and sid",
      "name": "VoiceService.get_by_path",
      "params": [
        {
          "name": "path",
          "required": true,
          "schema": {
            "type": "string"
          }
        }
      ],
      "result": {
        "description": "Method result",
        "name": "result",
        "schema": {
          "$ref": "#/components/schemas/PathEntries"
        }
      },
      "summary": "get_by_path"
    },
    {
      "name": "VoiceService.list_children",
      "params": [
        {
          "name": "path",
          "required": true,
          "schema": {
            "type": "string"
          }
        }
      ],
      "result": {
        "description": "Method result",
        "name": "result",
        "schema": {
          "$ref": "#/components/schemas/PathEntries"
        }
      },
      "summary": "list_children"
    },
    {
      "name": "VoiceService.get_by_sid",
      "params": [
        {
          "name": "sid",
          "required": true,
          "schema": {
            "type": "string"
          }
        }
      ],
      "result": {
        "description": "Method result",
        "name": "result",
        "schema": {
          "$ref": "#/components/schemas/PathEntries"
        }
      },
      "summary": "get_by_sid"
    },
    {
      "description": "Transcription of a registered recording, as a job: start (or wait for its end), status, cancel",
      "name": "VoiceService.transcribe_audio",
      "params": [
        {
          "name": "topic_sid",
          "required": true,
          "schema": {
            "type": "string"
          }
        },
        {
          "name": "filename",
          "required": true,
          "schema": {
            "type": "string"
          }
        },
        {
          "name": "language",
          "required": false,
          "schema": {
            "type": "string"
          }
        },
        {
          "name": "engine",
          "required": false,
          "schema": {
            "type": "string"
          }
        },
        {
          "name": "content_mode",
          "required": false,
          "schema": {
            "type": "string"
          }
        },
        {
          "name": "wait",
          "required": false,
          "schema": {
            "type": "boolean"
          }
        }
      ],
      "result": {
        "description": "Method result",
        "name": "result",
        "schema": {
          "$ref": "#/components/schemas/TranscriptionJob"
        }
      },
      "summary": "transcribe_audio"
    },
    {
      "name": "VoiceService.transcription_status",
      "params": [
        {
          "name": "job_id",
          "required": true,
          "schema": {
            "type": "string"
          }
        }
      ],
      "result": {
        "description": "Method result",
        "name": "result",
        "schema": {
          "$ref": "#/components/schemas/TranscriptionJob"
        }
      },
      "summary": "transcription_status"
    },
    {
      "name": "VoiceService.cancel_transcription",
      "params": [
        {
          "name": "job_id",
          "required": true,
          "schema": {
            "type": "string"
          }
        }
      ],
      "result": {
        "description": "Method result",
        "name": "result",
        "schema": {
          "$ref": "#/components/schemas/TranscriptionJob"
        }
      },
      "summary": "cancel_transcription"
    },
    {
      "description": "The stored transcript of a recording",
      "name": "VoiceService.get_transcript",
      "params": [
        {
          "name": "topic_sid",
          "required": true,
          "schema": {
            "type": "string"
          }
        },
        {
          "name": "filename",
          "required": true,
          "schema": {
            "type": "string"
          }
        }
      ],
      "result": {
        "description": "Method result",
        "name": "result",
        "schema": {
          "$ref": "#/components/schemas/Transcript"
        }
      },
      "summary": "get_transcript"
    },
    {
      "description": "Full-text search of names, folder paths, content, transforms and transcripts",
      "name": "VoiceService.search",
      "params": [
        {
          "name": "query",
          "required": true,
          "schema": {
            "type": "string"
          }
        },
        {
          "name": "folder",
          "required": false,
          "schema": {
            "type": "string"
          }
        },
        {
          "name": "limit",
          "required": false,
          "schema": {
            "minimum": 0,
            "type": "integer"
          }
        }
      ],
      "result": {
        "description": "Method result",
        "name": "result",
        "schema": {
          "$ref": "#/components/schemas/SearchResult"
        }
      },
      "summary": "search"
    },
    {
      "description": "The device: contributor id and conflict copies waiting",
      "name": "VoiceService.device_status",
      "params": [],
      "result": {
        "description": "Method result",
        "name": "result",
        "schema": {
          "$ref": "#/components/schemas/DeviceStatus"
        }
      },
      "summary": "device_status"
    }
  ],
  "openrpc": "1.3.2"
})json";

}  // namespace

// The raw literal opens with a line feed so that the document starts on a
// line of its own here; it is not part of the document.
std::string_view expected_interface_document() { return kInterfaceDocument.substr(1); }

}  // namespace zorv_test
